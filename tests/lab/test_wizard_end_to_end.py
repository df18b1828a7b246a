#!/usr/bin/env python3
"""The real client's setup wizard on the test site, as an ordinary user on a new PC: the client
opens the wizard by itself, the search finds the fake tovra-box among the traceroute hops toward the
broker host (the box sits on the PC's router), or, when no hop answers, by the address typed in
(the box in the office); the wizard logs in, the box publishes a definition for this PC's key and
the client imports it. Root only (skipped otherwise); everything the site made is gone afterwards."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab_connection as lc  # noqa: E402
import lab_site  # noqa: E402

USER = 65534
DRIVER = os.path.join("tests", "lab", "tovra-client-driver")
BOX_LOGIN, BOX_PASSWORD = "setup01", "setup-pass"


@unittest.skipUnless(os.geteuid() == 0, "needs root (network namespaces)")
class WizardEndToEnd(unittest.TestCase):
    lab: lc.Lab

    @classmethod
    def setUpClass(cls):
        cls.lab = lc.Lab()
        cls.lab.start()
        cls.driver = os.path.join(cls.lab.build, DRIVER)
        roots = cls.lab.path("rootcerts")
        shutil.copytree(cls.lab.site.pki.root_folder, roots)
        for name in [roots] + [os.path.join(roots, n) for n in os.listdir(roots)]:
            os.chmod(name, 0o755 if os.path.isdir(name) else 0o644)
        with open(cls.lab.path("client.conf"), "w") as f:
            f.write("[tovra-access]\r\nLicensePath=/nonexistent/license.pdf\r\nRootCertDirPath=%s\r\n" % roots)
        os.chmod(cls.lab.path("client.conf"), 0o644)

    @classmethod
    def tearDownClass(cls):
        prefix = cls.lab.site.prefix if cls.lab.site else None
        cls.lab.stop()
        if prefix:
            assert not [n for n in lab_site.list_namespaces() if n.startswith(prefix)]

    def fresh_user(self, name):
        for sub in ("data", "run"):
            path = self.lab.path(name + sub)
            os.mkdir(path, 0o700)
            os.chown(path, USER, USER)
        return self.lab.path(name + "data"), self.lab.path(name + "run")

    def box(self, role, address, extra=()):
        site = self.lab.site
        proc, _ = site.spawn_ready(role, [
            sys.executable, os.path.join(lc.HERE, "fake_box.py"), "--host", address, "--port", "6654",
            "--pki", site.pki.dir, "--user", "%s=%s" % (BOX_LOGIN, BOX_PASSWORD),
            "--company", "Lab Office", "--site", "Setup Room", "--box-id", "TBLAB", *extra])
        return proc

    def drive(self, name, address, timeout=400, password=BOX_PASSWORD, export=None):
        lab = self.lab
        data, run = self.fresh_user(name)
        shots = os.path.join(lab.build, "screenshots", "lab-" + name)
        os.makedirs(shots, exist_ok=True)
        os.chmod(shots, 0o777)
        env = [e for e in lab.engine_env() if not e.startswith("TOVRA_CONFIG=")]
        argv = ["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups",
                "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/nonexistent", *env,
                "TOVRA_CONFIG=" + lab.path("client.conf"), "TOVRA_DATA_DIR=" + data,
                "XDG_RUNTIME_DIR=" + run, "QT_QPA_PLATFORM=offscreen",
                # The search runs its traceroute toward the broker host.
                "TOVRA_BOX_HOST=" + lab.site.broker_addr,
                self.driver, *(["--export", export] if export else
                               ["--wizard", address, "--login", BOX_LOGIN]),
                "--shots", shots]
        proc = lab.site.ns_exec("pc", argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        try:
            out, _ = proc.communicate(("" if export else password) + "\n", timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
            self.fail("the client did not finish:\n" + out)
        return proc.returncode, out

    def test_1_box_found_among_the_hops(self):
        box = self.box("wan", lab_site.PC_GATEWAY)
        try:
            rc, out = self.drive("hops", "")
        finally:
            box.terminate()
            box.wait(10)
        self.assertEqual(rc, 0, out)
        pages = [l.split(": ")[1] for l in out.splitlines() if l.startswith("wizard: ")]
        self.assertEqual(pages[:5], ["141", "162", "144", "146", "148"], out)
        self.assertIn("store: 1", out)
        self.assertIn("definition: TB", out)

    def test_2_box_found_by_address(self):
        box = self.box("office", lab_site.OFFICE_ADDR)
        try:
            rc, out = self.drive("address", lab_site.OFFICE_ADDR)
        finally:
            box.terminate()
            box.wait(10)
        self.assertEqual(rc, 0, out)
        pages = [l.split(": ")[1] for l in out.splitlines() if l.startswith("wizard: ")]
        # The second search may end before the driver looks at the find page again.
        self.assertEqual([p for p in pages if p != "162"][:5], ["141", "145", "144", "146", "148"], out)
        self.assertEqual(pages[1], "162", out)
        self.assertIn("store: 1", out)

    def test_3_wrong_password_is_told_and_nothing_is_imported(self):
        box = self.box("office", lab_site.OFFICE_ADDR)
        try:
            rc, out = self.drive("wrong", lab_site.OFFICE_ADDR, password="not-the-password")
        finally:
            box.terminate()
            box.wait(10)
        self.assertEqual(rc, 1, out)
        self.assertIn("box: エラー | 認証に失敗しました。もう一度お願いします。", out)
        self.assertIn("wizard: stays", out)
        self.assertIn("store: 0", out)

    def test_4_key_export_for_a_pc_away(self):
        rae = self.lab.path("exported.rae")
        # The user writes where the user may: a folder of the user's own.
        folder = os.path.dirname(rae)
        os.chmod(folder, 0o777)
        try:
            rc, out = self.drive("away", "", export=rae)
        finally:
            os.chmod(folder, 0o700)
        self.assertEqual(rc, 0, out)
        pages = [l.split(": ")[1] for l in out.splitlines() if l.startswith("wizard: ")]
        self.assertEqual(pages[:3], ["141", "149", "150"], out)
        self.assertIn("PC環境キーファイル.rae", out)  # the proposed name
        self.assertGreater(os.path.getsize(rae), 0)
        self.assertIn("store: 0", out)


if __name__ == "__main__":
    unittest.main()
