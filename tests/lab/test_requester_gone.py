#!/usr/bin/python3
"""A client killed outright while connected takes its tunnel with it: on the test site the real
client (tovra-client-driver, as an ordinary user) connects and gets SIGKILL; the launcher sees its
requester end, stops OpenVPN as a kill request does and hands the network back (no OpenVPN, no
host route, the default route of the site again); the next client connects at once. Root only
(skipped otherwise); everything the site made is gone afterwards."""

import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab_connection as lc  # noqa: E402
import lab_site  # noqa: E402

# Generous: OpenVPN is asked to end with SIGTERM and waited for, on a machine that may be busy.
END_SECONDS = 60


@unittest.skipUnless(os.geteuid() == 0, "needs root (network namespaces, a real OpenVPN)")
class RequesterGone(unittest.TestCase):
    lab: lc.Lab

    @classmethod
    def setUpClass(cls):
        cls.lab = lc.Lab()
        cls.driver = os.path.join(cls.lab.build, lc.CLIENT_DRIVER)
        cls.lab.start(lambda lab: lab.prepare_client_user())

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop_leaving_nothing()

    def start_client(self, stay: int) -> "tuple[subprocess.Popen, lab_site.LineReader]":
        lab = self.lab
        argv = lab.as_client_user([self.driver, "--rak", lab.path("user.rak"), "--login", lc.LOGIN,
                                   "--stay", str(stay)], ["QT_QPA_PLATFORM=offscreen"])
        proc = lab.site.ns_exec("pc", argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        out = lab_site.LineReader(proc.stdout)
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait(), out.close()))
        proc.stdin.write(lc.PASSWORD + "\n")
        proc.stdin.close()
        return proc, out

    def wait_for_line(self, out: lab_site.LineReader, wanted: str, start: int = 0,
                      timeout: float = 400) -> int:
        """The index of the first line from start on that begins with wanted."""
        i = out.wait_for(lambda line: line.startswith(wanted), timeout, start)
        if i is None:
            self.fail("never printed %r:\n%s\n%s" % (wanted, out.text(), self.lab.launcher_log()))
        return i

    def test_killed_client_ends_its_tunnel(self):
        lab = self.lab
        lab.accept_vpn_password()
        client, out = self.start_client(stay=600)
        self.wait_for_line(out, "result: connected")
        self.assertTrue(lab.openvpn_pids())
        self.assertNotEqual(lab.host_route(), "")
        self.assertTrue(lab.ping_office_lan())
        # The process behind the pipe is the client itself (setpriv, ip and env exec it).
        self.assertEqual(os.readlink("/proc/%d/exe" % client.pid), os.path.realpath(self.driver))

        os.kill(client.pid, signal.SIGKILL)
        client.wait(30)
        deadline = time.monotonic() + END_SECONDS
        while (lab.openvpn_pids() or lab.host_route()) and time.monotonic() < deadline:
            time.sleep(0.2)
        log = lab.launcher_log()
        self.assertEqual(lab.openvpn_pids(), [], log)
        self.assertEqual(lab.host_route(), "", log)
        self.assertIn("requester pid:%d has ended while its openVPN runs: openVPN is stopped" % client.pid, log)
        routes = lab.site.ns_run("pc", [lab_site.IP, "-4", "route", "show"]).stdout
        self.assertIn("default via %s " % lab.site.pc_gateway, routes, log)
        self.assertNotIn(" dev tap", routes, log)
        self.assertFalse(lab.ping_office_lan())

        # The next client connects at once, and disconnects as usual.
        lab.accept_vpn_password()
        again, out = self.start_client(stay=3)
        connected = self.wait_for_line(out, "result: connected")
        self.wait_for_line(out, "result: ", connected + 1)
        self.assertEqual(again.wait(120), 0, out.text() + lab.launcher_log())
        self.assertIn("result: disconnected 01", out.text())
        self.assertEqual(lab.openvpn_pids(), [])
        self.assertEqual(lab.host_route(), "")


if __name__ == "__main__":
    unittest.main()
