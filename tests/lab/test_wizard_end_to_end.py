#!/usr/bin/env python3
"""The real client's setup wizard on the test site, as an ordinary user on a new PC: the client
opens the wizard by itself, the search finds the fake tovra-box among the traceroute hops toward the
broker host (the box sits on the PC's router), or, when no hop answers, by the address typed in
(the box in the office); the wizard logs in, the box publishes a definition for this PC's key and
the client imports it. Root only (skipped otherwise); everything the site made is gone afterwards."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab_connection as lc  # noqa: E402
import lab_site  # noqa: E402

BOX_LOGIN, BOX_PASSWORD = "setup01", "setup-pass"


@unittest.skipUnless(os.geteuid() == 0, "needs root (network namespaces)")
class WizardEndToEnd(unittest.TestCase):
    lab: lc.Lab

    @classmethod
    def setUpClass(cls):
        cls.lab = lc.Lab().start(lc.Lab.prepare_client_user)
        cls.driver = os.path.join(cls.lab.build, lc.CLIENT_DRIVER)

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop_leaving_nothing()

    def fresh_user(self, name):
        """A data folder, a runtime folder and a home with a documents folder, all the client
        user's own: each case is a new PC."""
        for sub in ("data", "run", "home", "home/Documents"):
            path = self.lab.path(name + sub)
            os.mkdir(path, 0o700)
            os.chown(path, self.lab.client_uid, self.lab.client_uid)
        return self.lab.path(name + "data"), self.lab.path(name + "run"), self.lab.path(name + "home")

    def box(self, role, address):
        proc, _ = lab_site.start_fake_box(self.lab.site, role, address, users=[(BOX_LOGIN, BOX_PASSWORD)],
                                          company="Lab Office", site_name="Setup Room", box_id="TBLAB")
        return proc

    def drive(self, name, address, timeout=400, password=BOX_PASSWORD, export=None):
        lab = self.lab
        data, run, home = self.fresh_user(name)
        shots = os.path.join(lab.build, "screenshots", "lab-" + name)
        os.makedirs(shots, exist_ok=True)
        os.chmod(shots, 0o777)
        argv = lab.as_client_user(
            [self.driver, *(["--export", export] if export else ["--wizard", address, "--login", BOX_LOGIN]),
             "--shots", shots],
            # The search runs its traceroute toward the broker host.
            ["TOVRA_DATA_DIR=" + data, "XDG_RUNTIME_DIR=" + run, "HOME=" + home, "QT_QPA_PLATFORM=offscreen",
             "TOVRA_BOX_HOST=" + lab.site.broker_addr])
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
