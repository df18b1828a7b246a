#!/usr/bin/env python3
"""The real client on the test site, as an ordinary user: the program tovra-client-driver runs the
client's application object, main frame and form offscreen with the real engine, types the login ID
and password into the form and presses Connect; the real launcher service starts a real OpenVPN;
the previous-login box and the server's message appear; the second button disconnects and OpenVPN
ends. Bad input gets its message and changes nothing. Root only (skipped otherwise); everything the
site made is gone afterwards."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import definition_maker as dm  # noqa: E402
import lab_connection as lc  # noqa: E402
import lab_site  # noqa: E402

USER = 65534  # nobody: no rights of its own beyond what every user has
DRIVER = os.path.join("tests", "lab", "tovra-client-driver")
UNREACHABLE = "198.19.255.1"  # inside the test range, routed nowhere in the site


@unittest.skipUnless(os.geteuid() == 0, "needs root (network namespaces, a real OpenVPN)")
class ClientEndToEnd(unittest.TestCase):
    lab: lc.Lab

    @classmethod
    def setUpClass(cls):
        cls.lab = lc.Lab()
        cls.lab.start()
        try:
            cls._prepare_user()
        except BaseException:
            cls.lab.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        prefix = cls.lab.site.prefix if cls.lab.site else None
        cls.lab.stop()
        if prefix:
            assert not [n for n in lab_site.list_namespaces() if n.startswith(prefix)]

    @classmethod
    def _prepare_user(cls):
        lab = cls.lab
        cls.driver = os.path.join(lab.build, DRIVER)
        for name in ("userdata", "userrun"):
            os.mkdir(lab.path(name), 0o700)
            os.chown(lab.path(name), USER, USER)
        # The root certificates where every user may read them, as the package installs them.
        roots = lab.path("rootcerts")
        shutil.copytree(lab.site.pki.root_folder, roots)
        for name in [roots] + [os.path.join(roots, n) for n in os.listdir(roots)]:
            os.chmod(name, 0o755 if os.path.isdir(name) else 0o644)
        with open(lab.path("client.conf"), "w") as f:
            f.write("[tovra-access]\r\nLicensePath=/nonexistent/license.pdf\r\nRootCertDirPath=%s\r\n"
                    % roots)
        os.chmod(lab.path("client.conf"), 0o644)
        # The user's own PC key, made as that user; the administrator turns it into a definition.
        rae = lab.path("userdata", "pc.rae")
        out = lab.site.ns_run("pc", cls.as_user([lab.tool, "setup", "--data", lab.path("userdata"),
                                                  "--rae", rae]), check=False, timeout=300)
        if out.returncode != 0:
            raise lc.LabError("setup as the user failed:\n" + out.stdout + out.stderr)
        site = lab.site
        for name, address in (("user.rak", site.broker_addr), ("unreachable.rak", UNREACHABLE)):
            dm.make_rak(rae, site.pki.dir, lab.path(name), address=address, address2=address,
                        port=str(lc.BROKER_TCP), udp_test_port=str(lc.BROKER_UDP))
            os.chmod(lab.path(name), 0o644)

    @classmethod
    def as_user(cls, argv):
        lab = cls.lab
        env = [e for e in lab.engine_env() if not e.startswith("TOVRA_CONFIG=")]
        return ["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups",
                "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/nonexistent", *env,
                "TOVRA_CONFIG=" + lab.path("client.conf"),
                "TOVRA_DATA_DIR=" + lab.path("userdata"),
                "XDG_RUNTIME_DIR=" + lab.path("userrun"),
                "QT_QPA_PLATFORM=offscreen", *argv]

    def drive(self, rak, password=lc.PASSWORD, timeout=400):
        lab = self.lab
        shots = os.path.join(lab.build, "screenshots")
        os.makedirs(shots, exist_ok=True)
        os.chmod(shots, 0o777)
        argv = self.as_user([self.driver, "--rak", lab.path(rak), "--login", lc.LOGIN,
                             "--password", password, "--shots", shots])
        proc = lab.site.ns_exec("pc", argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        try:
            out, _ = proc.communicate(timeout=timeout)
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


if __name__ == "__main__":
    unittest.main()
