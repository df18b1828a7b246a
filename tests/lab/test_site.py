"""Checks of the namespace test site with a plain openvpn client: the tunnel comes up with the
launcher's client options and the bundles the engine will use, the server refuses bad
credentials with AUTH_FAILED, and every path of the site leaves nothing behind. Needs root."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import definition_maker as dm

HERE = os.path.dirname(os.path.abspath(__file__))
SITE_PY = os.path.join(HERE, "lab_site.py")

import lab_site as lab  # noqa: E402

IS_ROOT = os.geteuid() == 0
TMP = None
PKI = None


def setUpModule():
    global TMP, PKI
    if not IS_ROOT:
        return
    TMP = tempfile.mkdtemp(prefix="test-site-")
    PKI = dm.make_pki(os.path.join(TMP, "pki"))


def tearDownModule():
    if TMP:
        shutil.rmtree(TMP, ignore_errors=True)


def ping(site, ns, addr):
    return site.ns_run(ns, ["ping", "-c", "1", "-W", "1", addr], check=False).returncode == 0


def routes(site):
    return site.ns_run("pc", ["ip", "-4", "route"]).stdout


def has_link(site, ns, dev):
    return site.ns_run(ns, ["ip", "link", "show", dev], check=False).returncode == 0


class LineReaderTest(unittest.TestCase):

    def test_lines_written_at_once_are_each_seen(self):
        proc = subprocess.Popen([sys.executable, "-c", (
            "import sys, time\n"
            "sys.stdout.write('one\\ntwo\\n'); sys.stdout.flush(); time.sleep(60)\n")],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
        # The first line alone; the second stays in the stream for whoever reads on.
        self.assertEqual(lab.first_line(proc.stdout, 30), "one")
        out = lab.LineReader(proc.stdout)
        self.assertEqual(out.wait_for(lambda line: line == "two", 30), 0)
        self.assertFalse(out.ended)


@unittest.skipUnless(IS_ROOT, "the test site needs root")
class TunnelTest(unittest.TestCase):
    """One UDP site for the tunnel checks."""

    @classmethod
    def setUpClass(cls):
        cls.site = lab.Site(TMP, user="lab-user", password="pa ss:word", pki=PKI)
        cls.site.start()
        work = cls.site.workdir
        cls.plain_bundle = cls.site.make_client_bundle(os.path.join(work, "plain.p12"))
        # The client certificate and key of a real definition, as the engine will bundle them.
        key = os.path.join(work, "pc.key")
        rae = dm.make_rae(os.path.join(work, "pc.rae"), key)
        made = dm.make_rak(rae.path, PKI, os.path.join(work, "pc.rak"))
        cls.definition_bundle = cls.site.make_client_bundle(
            os.path.join(work, "definition.p12"), cert=made.client_cert_der, key=key)

    @classmethod
    def tearDownClass(cls):
        cls.site.stop()

    def tearDown(self):
        self.assertEqual(self.site._clients, [], "a client was left running")
        self.assertFalse(has_link(self.site, "pc", "tap0"))

    def test_network_before_tunnel(self):
        site = self.site
        self.assertEqual(sorted(lab.list_namespaces(site.prefix)),
                         sorted(site.ns(r) for r in ("pc", "wan", "office", "broker")))
        for ns in ("pc", "wan", "office", "broker"):
            self.assertTrue(ping(site, ns, "127.0.0.1"), ns)
        for addr in (site.pc_gateway, site.server_addr, site.broker_addr):
            self.assertTrue(ping(site, "pc", addr), addr)
        # Only the tunnel leads to the office's tunnel side and LAN.
        for addr in (site.tunnel_server_addr, site.lan_box_addr):
            self.assertFalse(ping(site, "pc", addr), addr)
        forwarding = {ns: site.ns_run(ns, ["sysctl", "-n", "net.ipv4.ip_forward"]).stdout.strip()
                      for ns in ("pc", "wan", "office")}
        self.assertEqual(forwarding, {"pc": "0", "wan": "1", "office": "0"})

    def test_definition_bundle_reaches_box_port_through_tunnel(self):
        site = self.site
        listener, line = site.spawn_ready("office", [sys.executable, "-c", (
            "import socket,sys\n"
            "s=socket.socket(); s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1)\n"
            "print('ready', flush=True)\n"
            "c,_=s.accept(); c.sendall(b'box here'); c.close()\n"),
            site.box_addr, str(site.box_port)])
        self.assertEqual(line, "ready")
        client = site.plain_client(self.definition_bundle)
        try:
            client.wait_for(lab.COMPLETED, timeout=30)
            self.assertTrue(ping(site, "pc", site.tunnel_server_addr))
            got = site.ns_run("pc", [sys.executable, "-c", (
                "import socket,sys\n"
                "c=socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)\n"
                "print(c.recv(100).decode())\n"), site.box_addr, str(site.box_port)])
            self.assertEqual(got.stdout.strip(), "box here")
        finally:
            rc = client.stop()
            listener.stdout.close()
            lab._stop_process(listener)
        self.assertEqual(rc, 0)
        self.assertIn("SIGTERM", client.lines[-1])
        self.assertEqual(site.auth_attempts()[-1], {"user": "lab-user", "ok": True})

    def test_spawn_ready_reports_a_silent_peer(self):
        with self.assertRaisesRegex(lab.SiteError, "printed nothing"):
            self.site.spawn_ready("broker", ["true"], timeout=10)

    def test_refused_credentials_end_with_auth_failed(self):
        site = self.site
        cases = (("lab-user", "wrong"), ("other-user", "pa ss:word"), ("lab-user", "pa ss:word "))
        for user, password in cases:
            with self.subTest(user=user, password=password):
                client = site.plain_client(self.plain_bundle, user=user, password=password)
                try:
                    line = client.wait_for("AUTH_FAILED", lab.COMPLETED, timeout=30)
                    self.assertIn("AUTH: Received control message: AUTH_FAILED", line)
                    client.wait_exit(20)  # the client gives up by itself
                finally:
                    client.stop()
                self.assertNotIn(lab.COMPLETED, client.output())
                self.assertEqual(site.auth_attempts()[-1], {"user": user, "ok": False})

    def test_new_credentials_replace_the_old_pair(self):
        site = self.site
        site.set_credentials("second", "pw2")
        try:
            for password, ok in (("pw2", True), ("pa ss:word", False)):
                client = site.plain_client(self.plain_bundle, user="second", password=password)
                try:
                    line = client.wait_for("AUTH_FAILED", lab.COMPLETED, timeout=30)
                finally:
                    client.stop()
                self.assertEqual(lab.COMPLETED in line, ok, line)
        finally:
            site.set_credentials("lab-user", "pa ss:word")

    def test_launcher_routes_come_and_go(self):
        # The launcher's redirect options and host route, with the extra options of each
        # security architecture (server certificate type check; the old fixed cipher).
        site = self.site
        before = routes(site)
        for extra in (["--ns-cert-type", "server"],
                      ["--cipher", "AES-128-CBC", "--reneg-sec", "86620", "--tran-window", "86620"]):
            with self.subTest(extra=extra):
                client = site.plain_client(self.plain_bundle, redirect=True, extra_args=extra)
                try:
                    client.wait_for(lab.COMPLETED, timeout=30)
                    during = routes(site)
                    self.assertIn("default via %s dev tap0" % site.tunnel_server_addr, during)
                    self.assertIn("%s via %s dev pc0" % (site.server_addr, site.pc_gateway),
                                  during)
                    self.assertTrue(ping(site, "pc", site.lan_box_addr))
                finally:
                    self.assertEqual(client.stop(), 0)
                self.assertEqual(routes(site), before)

    def test_time_plain_connect(self):
        for redirect in (False, True):
            seconds = lab.time_plain_connect(self.site, self.plain_bundle, redirect=redirect)
            self.assertGreater(seconds, 0)
            self.assertLess(seconds, 30)

    def test_time_plain_connect_fails_on_refusal(self):
        with self.assertRaises(lab.SiteError):
            lab.time_plain_connect(self.site, self.plain_bundle, password="wrong", timeout=20)


@unittest.skipUnless(IS_ROOT, "the test site needs root")
class LifecycleTest(unittest.TestCase):

    def test_tcp_site_and_teardown(self):
        tmp = tempfile.mkdtemp(dir=TMP)
        with lab.Site(tmp, proto="tcp", port=8443, pki=PKI) as site:
            bundle = site.make_client_bundle(os.path.join(site.workdir, "c.p12"))
            client = site.plain_client(bundle)
            client.wait_for(lab.COMPLETED, timeout=30)
            self.assertIn("--proto tcp-client", " ".join(client.argv))
            sleeper = site.ns_exec("broker", ["sleep", "300"])
            prefix, workdir = site.prefix, site.workdir
            # left running on purpose: the teardown must end them
        self.assertIsNotNone(client.proc.returncode)
        self.assertIsNotNone(sleeper.returncode)
        self.assertEqual(lab.list_namespaces(prefix), [])
        self.assertFalse(os.path.exists(workdir))
        self.assertEqual(os.listdir(tmp), [])
        site.stop()  # again: nothing to do

    def test_failed_start_tears_down(self):
        tmp = tempfile.mkdtemp(dir=TMP)
        saved = lab.OPENVPN
        lab.OPENVPN = "/nonexistent/openvpn"
        try:
            site = lab.Site(tmp, pki=PKI)
            with self.assertRaisesRegex(lab.SiteError, "did not come up"):
                site.start()
        finally:
            lab.OPENVPN = saved
        self.assertEqual(lab.list_namespaces(site.prefix), [])
        self.assertEqual(os.listdir(tmp), [])
        self.assertNotIn(site, lab._live_sites)

    def test_prefix_in_use_is_refused_and_left_alone(self):
        prefix = "tvs%d-taken-" % os.getpid()
        subprocess.run(["ip", "netns", "add", prefix + "pc"], check=True)
        try:
            with self.assertRaisesRegex(lab.SiteError, "exist already"):
                lab.Site(TMP, pki=PKI, prefix=prefix).start()
            self.assertEqual(lab.list_namespaces(prefix), [prefix + "pc"])
        finally:
            self.assertEqual(lab.cleanup(prefix), [prefix + "pc"])
        self.assertEqual(lab.list_namespaces(prefix), [])

    def test_cleanups_at_the_same_time_share_the_work(self):
        prefix = "tvs%d-shared-" % os.getpid()
        names = [prefix + str(i) for i in range(8)]
        self.addCleanup(lambda: [lab.remove_namespace(n) for n in lab.list_namespaces(prefix)])
        for name in names:
            subprocess.run(["ip", "netns", "add", name], check=True)
        removed, errors = [], []

        def clean():
            try:
                removed.extend(lab.cleanup(prefix))
            except Exception as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=clean) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])
        self.assertEqual(sorted(removed), names)  # each by one of them
        self.assertEqual(lab.list_namespaces(prefix), [])
        self.assertFalse(lab.remove_namespace(names[0]))


@unittest.skipUnless(IS_ROOT, "the test site needs root")
class CommandLineTest(unittest.TestCase):

    def cli(self, *args, timeout=60):
        return subprocess.run([sys.executable, SITE_PY, *args], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=timeout)

    def up(self, directory, prefix):
        proc = subprocess.Popen([sys.executable, SITE_PY, "up", "--dir", directory, "--pki",
                                 PKI.dir, "--prefix", prefix], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait(),
                                 proc.stdout.close(), proc.stderr.close()))
        line = lab.first_line(proc.stdout, 60)
        if line is None:
            raise AssertionError("no output from %s within 60s" % proc.args)
        return proc, json.loads(line)

    def test_up_time_down(self):
        directory = tempfile.mkdtemp(dir=TMP)
        prefix = "tvs%d-cli-" % os.getpid()
        proc, desc = self.up(directory, prefix)
        self.assertEqual(desc["namespaces"]["pc"], prefix + "pc")
        self.assertTrue(desc["server_running"])
        with open(os.path.join(directory, "site.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), desc)
        timed = self.cli("time-plain", "--dir", directory, "--redirect")
        self.assertEqual(timed.returncode, 0, timed.stderr)
        self.assertLess(json.loads(timed.stdout)["seconds"], 30)
        down = self.cli("down", "--dir", directory)
        self.assertEqual(down.returncode, 0, down.stderr)
        self.assertEqual(proc.wait(10), 0)
        self.assertEqual(lab.list_namespaces(prefix), [])
        self.assertEqual(os.listdir(directory), [])

    def test_cleanup_after_a_killed_site(self):
        directory = tempfile.mkdtemp(dir=TMP)
        prefix = "tvs%d-killed-" % os.getpid()
        proc, desc = self.up(directory, prefix)
        stray = subprocess.Popen(["ip", "netns", "exec", desc["namespaces"]["wan"],
                                  "sleep", "300"])
        proc.kill()
        proc.wait()
        # The server dies with its parent; the namespaces stay until cleanup.
        deadline = time.monotonic() + 10
        office = desc["namespaces"]["office"]
        while subprocess.run(["ip", "netns", "pids", office], stdout=subprocess.PIPE,
                             text=True).stdout.strip() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(subprocess.run(["ip", "netns", "pids", office], stdout=subprocess.PIPE,
                                        text=True).stdout.strip(), "")
        self.assertEqual(len(lab.list_namespaces(prefix)), 4)
        out = self.cli("cleanup", "--prefix", prefix)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(sorted(out.stdout.split()[1::2]), sorted(desc["namespaces"].values()))
        self.assertEqual(stray.wait(10), -signal.SIGTERM)
        self.assertEqual(lab.list_namespaces(prefix), [])

    def test_down_without_a_site(self):
        out = self.cli("down", "--dir", tempfile.mkdtemp(dir=TMP))
        self.assertEqual(out.returncode, 1)
        self.assertIn("no running site", out.stderr)


if __name__ == "__main__":
    unittest.main()
