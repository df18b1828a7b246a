#!/usr/bin/env python3
"""End to end on the test site (lab_connection.Lab): the engine binds through the fake broker,
the real launcher service starts a real OpenVPN against the site's server, the engine logs in to
the fake tovra-box through the tunnel, watches the tunnel and stops it. Root only (skipped
otherwise); everything the site and the launcher made is gone afterwards."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab_connection as lc  # noqa: E402
import lab_site  # noqa: E402


@unittest.skipUnless(os.geteuid() == 0, "needs root (network namespaces, a real OpenVPN)")
class EndToEnd(unittest.TestCase):
    lab: lc.Lab

    @classmethod
    def setUpClass(cls):
        cls.lab = lc.Lab(record_signals=True)
        cls.lab.start()

    @classmethod
    def tearDownClass(cls):
        lab = cls.lab
        prefix, workdir = lab.site.prefix if lab.site else None, lab.workdir
        gai_path = lab.path("gai.conf")
        launcher = lab.launcher
        lab.stop()
        # Nothing is left: the launcher (and with it the mount namespace that held its
        # gai.conf bind mount), the namespaces, the work folder (files, FIFOs, sockets).
        assert launcher is None or launcher.poll() is not None
        if prefix:
            assert not lab_site.list_namespaces(prefix), lab_site.list_namespaces(prefix)
        assert not os.path.exists(workdir), workdir
        with open("/proc/self/mountinfo") as f:
            assert gai_path not in f.read()

    def setUp(self):
        self.lab.accept_vpn_password()
        self.signals_before = len(self.lab.signals())
        self.attempts_before = len(self.lab.site.auth_attempts())
        self.binds_before = self.binds_answered()

    def binds_answered(self):
        """Third BIND requests the broker answered with 200."""
        try:
            with open(self.lab.path("broker.log")) as f:
                return sum(1 for line in f if '"session": 3' in line and '"status": 200' in line)
        except FileNotFoundError:
            return 0

    def assertNothingLeft(self):
        """After a connection: no OpenVPN, no host route, the prefix policy as it was."""
        lab = self.lab
        deadline = time.monotonic() + 10
        while lab.openvpn_pids() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(lab.openvpn_pids(), [])
        self.assertEqual(lab.host_route(), "")
        self.assertEqual(lab.gai_text(), lab.gai_original)

    def new_signals(self):
        return self.lab.signals()[self.signals_before:]

    def test_connect_observe_and_stop(self):
        lab = self.lab
        run = lab.connect(["--observe", "--stay", "20"])
        try:
            line = run.wait_for("start: connected", "start: failed", timeout=90)
            self.assertTrue(line.startswith("start: connected"), run.output() + lab.engine_log())
            # The tunnel is up: the office LAN answers through it, the launcher set the host
            # route to the server via the PC's router and raised IPv4 in the prefix policy.
            self.assertEqual(len(lab.openvpn_pids()), 1)
            self.assertTrue(lab.ping_office_lan())
            self.assertIn("via %s" % lab.site.pc_gateway, lab.host_route())
            self.assertIn("precedence ::ffff:0:0/96", lab.gai_text())
            self.assertNotEqual(lab.gai_text(), lab.gai_original)
            rc = run.wait(120)
        finally:
            run.proc.kill()
        out = run.output()
        self.assertEqual(rc, 0, out)
        # The last-login reply of the box reached the start result.
        self.assertIn('last login: 2016-05-03 14:02:11 from "office-pc 01"', out)
        self.assertIn("expiry date: 2030-03-31", out)
        self.assertIn("security policy: max 480 min, confirm every 30 min", out)
        self.assertIn('previous user="user01"', out)
        self.assertIn('message: type=2 title="Lab notice" text="The office LAN is serviced on Sunday.\\r\\n'
                      'Save your work before 18:00.\\r\\n" url="https://box.example/notice"', out)
        self.assertIn("box address: %s/%s" % (lab.site.lan_box_addr, lab.site.lan_netmask), out)
        # (The box listens on the tunnel side only: pc reaches it through the tunnel alone.)
        # Waiting to be asked: 5 s, then OpenVPN; the VPN user was the broker's ticket.
        started = lc.event_time(run.find("start: connected"))
        self.assertGreaterEqual(started, lc.WAIT_SECONDS)
        self.assertEqual(lab.site.auth_attempts()[self.attempts_before:], [{"user": lab.ticket, "ok": True}])
        # The observer looked at the tunnel after 15 s and found it up: it reported nothing
        # until the stop ended it.
        self.assertIsNone(run.find("observe: tunnel ended"))
        stop = lc.event_time(run.find("stop: requested"))
        self.assertGreaterEqual(stop - lc.event_time(run.find("observe: watching")), 20)
        self.assertTrue(run.find("observe: stopped"))
        self.assertTrue(run.find("stop: done"))
        # The stop ended OpenVPN with SIGTERM (once, nothing harder).
        self.assertEqual(self.new_signals(), ["SIGTERM"])
        self.assertNothingLeft()

    def test_observer_sees_the_tunnel_end(self):
        lab = self.lab
        run = lab.connect(["--observe", "--stay", "60"])
        try:
            line = run.wait_for("start: connected", "start: failed", timeout=90)
            self.assertTrue(line.startswith("start: connected"), run.output())
            run.wait_for("observe: watching")
            watching = time.monotonic()
            pids = lab.openvpn_pids()
            self.assertEqual(len(pids), 1)
            os.kill(pids[0], 15)  # OpenVPN ends by itself, as far as the engine knows
            ended = run.wait_for("observe: tunnel ended", "observe: failed", timeout=60)
            self.assertTrue(ended.startswith("observe: tunnel ended"), run.output())
            self.assertLess(time.monotonic() - watching, 15 + 25)
            rc = run.wait(30)
        finally:
            run.proc.kill()
        self.assertEqual(rc, 0, run.output())
        self.assertIsNone(run.find("stop: requested"))
        # The launcher was asked to clean up after the ended OpenVPN; it sent no signal.
        self.assertEqual(self.new_signals(), [])
        self.assertNothingLeft()

    def test_auth_failed_from_the_server(self):
        lab = self.lab
        lab.site.set_credentials(lab.ticket, "not-the-vpn-password")
        run = lab.connect()
        try:
            rc = run.wait(120)
        finally:
            run.proc.kill()
        out = run.output()
        self.assertEqual(rc, 2, out)
        line = run.find("start: failed")
        self.assertIsNotNone(line, out)
        self.assertIn("code=81 ", line)
        self.assertIn('message="see logs of openvpn"', line)
        self.assertEqual(lab.site.auth_attempts()[self.attempts_before:], [{"user": lab.ticket, "ok": False}])
        self.assertIn("AUTH_FAILED", lab.engine_log())
        self.assertNothingLeft()

    def test_stop_during_the_five_second_wait(self):
        lab = self.lab
        run = lab.connect(["--stop-after", "2500"])
        try:
            rc = run.wait(60)
        finally:
            run.proc.kill()
        out = run.output()
        self.assertEqual(rc, 2, out)
        # The bind was done before the stop; the start ended canceled within about a second.
        self.assertEqual(self.binds_answered(), self.binds_before + 1)
        requested = lc.event_time(run.find("stop: requested"))
        failed = run.find("start: failed")
        self.assertIn('code=3 message=""', failed)
        self.assertLess(lc.event_time(failed) - requested, 2.4)
        self.assertLess(lc.event_time(failed), lc.WAIT_SECONDS)
        self.assertTrue(run.find("stop: done"))
        # OpenVPN was never started.
        self.assertEqual(lab.site.auth_attempts()[self.attempts_before:], [])
        self.assertEqual(self.new_signals(), [])
        self.assertNothingLeft()


if __name__ == "__main__":
    unittest.main()
