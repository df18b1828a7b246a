#!/usr/bin/python3
"""The real client on the test site, as an ordinary user: the program tovra-client-driver runs the
client's application object, main frame and form offscreen with the real engine, types the login ID
and password into the form and presses Connect; the real launcher service starts a real OpenVPN;
the previous-login box and the server's message appear; the second button disconnects and OpenVPN
ends. Bad input gets its message and changes nothing. Root only (skipped otherwise); everything the
site made is gone afterwards."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab_connection as lc  # noqa: E402

UNREACHABLE = "198.19.255.1"  # inside the test range, routed nowhere in the site


@unittest.skipUnless(os.geteuid() == 0, "needs root (network namespaces, a real OpenVPN)")
class ClientEndToEnd(unittest.TestCase):
    lab: lc.Lab

    @classmethod
    def setUpClass(cls):
        cls.lab = lc.Lab()
        cls.driver = os.path.join(cls.lab.build, lc.CLIENT_DRIVER)
        cls.lab.start(lambda lab: lab.prepare_client_user(brokers=[("unreachable.rak", UNREACHABLE)]))

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop_leaving_nothing()

    def drive(self, rak, password=lc.PASSWORD, timeout=400):
        """rak None: the definition already in the store, without an import."""
        lab = self.lab
        shots = os.path.join(lab.build, "screenshots")
        os.makedirs(shots, exist_ok=True)
        os.chmod(shots, 0o777)
        imported = ["--rak", lab.path(rak)] if rak else []
        argv = lab.as_client_user([self.driver, *imported, "--login", lc.LOGIN,
                                   "--shots", shots], ["QT_QPA_PLATFORM=offscreen"])
        proc = lab.site.ns_exec("pc", argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        try:
            out, _ = proc.communicate(password + "\n", timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
            self.fail("the client did not finish:\n" + out)
        return proc.returncode, out

    def assertNoOpenVpn(self):
        import time
        deadline = time.monotonic() + 30
        while self.lab.openvpn_pids() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.lab.openvpn_pids(), [])

    def test_1_connect_from_the_form_and_disconnect(self):
        self.lab.accept_vpn_password()
        rc, out = self.drive("user.rak")
        self.assertEqual(rc, 0, out + self.lab.launcher_log())
        self.assertIn("import: ok", out)
        self.assertIn("status: 11->03", out)
        self.assertIn("result: connected", out)
        # The previous-login box, then the server's message with its address.
        self.assertIn("box: 接続開始確認 | リモートアクセスの接続を開始しました。", out)
        self.assertIn("box: Lab notice | The office LAN is serviced on Sunday.", out)
        self.assertIn("opened: https://box.example/notice", out)
        self.assertIn("result: disconnected 01", out)
        self.assertNoOpenVpn()
        self.assertEqual(self.lab.host_route(), "")

    def test_2_wrong_password_is_told_and_keeps_the_definition(self):
        rc, out = self.drive("user.rak", password="not-the-password")
        self.assertEqual(rc, 2, out)
        self.assertIn("box: エラー | 認証エラー", out)
        self.assertIn("status: 11->02", out)
        self.assertIn("password field empty: 1", out)
        self.assertNoOpenVpn()
        # The definition is still there for the next try.
        self.assertIn("import: ok", out)

    def test_3_unreachable_broker_is_told(self):
        rc, out = self.drive("unreachable.rak")
        self.assertEqual(rc, 2, out)
        self.assertIn("box: エラー | インターネット接続エラー", out)
        self.assertNoOpenVpn()

    def test_4_stored_definition_connects_again(self):
        # After a connection the box names the brokers for the next one, and the store keeps them
        # in place of the definition's: the next connection, without a new import, goes there.
        update_info = self.lab.path("userdata", "update_info", "TB0000LAB001")
        self.lab.accept_vpn_password()
        rc, out = self.drive("user.rak")
        self.assertEqual(rc, 0, out + self.lab.launcher_log())
        self.assertTrue(os.path.exists(update_info))
        rc, out = self.drive(None)
        self.assertEqual(rc, 0, out + self.lab.launcher_log())
        self.assertNotIn("import:", out)
        # The form offers the login of the last connection; typed over, it stays the same.
        self.assertIn("form login: %s\n" % lc.LOGIN, out)
        self.assertIn("result: connected", out)
        self.assertIn("result: disconnected 01", out)
        self.assertNoOpenVpn()
        self.assertEqual(self.lab.host_route(), "")


if __name__ == "__main__":
    unittest.main()
