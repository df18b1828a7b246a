#!/usr/bin/env python3
"""The Debian package on a Debian 12 machine with a real systemd, in a container whose network
is the test site's PC namespace: `apt install` starts the launcher under systemd and makes the
adapter; an ordinary user of the machine connects with the installed tovra-connect through the
installed launcher, reaches the office LAN and has the office's names resolved by the
machine's systemd-resolved through the tunnel's DNS server alone; the disconnect hands the
adapter's DNS settings and the machine's gai.conf back, also when the launcher was restarted
while connected; a restart makes the adapter again; `apt remove` and `apt purge` leave and take
what they must. Nothing stays on the host.

The package is built from this tree in its own release build folder (TOVRA_SYSTEST_BUILD);
the container's root file system is made once per package list with mmdebstrap and kept (see
container.py). Skipped, with the reason, only on a machine that cannot boot a container.
"""

import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "lab"))
import definition_maker as dm  # noqa: E402
import fake_broker  # noqa: E402
import lab_connection as lc  # noqa: E402
import lab_interrupt  # noqa: E402
import lab_site  # noqa: E402

sys.path.insert(0, HERE)
import container as ct  # noqa: E402

USER = "mika"
HOME = "/home/" + USER
DATA = HOME + "/.local/share/HALVANE/tovra/tovra-access"
OTHER = HOME + "/.local/share/HALVANE/tovra/other-program"  # another program of the vendor
PREFIX = "/opt/tovra-access"
ROOTCERT = "/etc/tovra-access/rootcert"
LAUNCHER_UNIT = "tovra-access-vpn-launcher.service"
ADAPTERS_UNIT = "tovra-access-adapters.service"
ADAPTER, ALIAS = "tovra0", "tovra-access"
# The launcher's table that covers /etc/gai.conf while connected.
GAI_TABLE = "/run/tovra-access-vpn-launcher/brenmoor.tovra.tovra-duvuva.gai.conf"
CLIENT_ADDR = "198.18.200.20"   # the static tunnel address the broker hands out
OFFICE_DNS = lab_site.LAN_BOX      # the office's DNS server, on its LAN behind the tunnel
LOCAL_DNS = lab_site.PC_GATEWAY    # the local network's DNS server, on the PC's own link
OFFICE_ANSWER, LOCAL_ANSWER = "198.18.201.10", "198.18.10.53"
BUILD_TIMEOUT = 3600


def phase(name, started):
    print("phase %-28s %7.2f s" % (name, time.monotonic() - started), flush=True)


def build_package(build_dir: str) -> str:
    """Configures, builds and packs the release build; the path of the .deb."""
    launcher = os.environ.get("TOVRA_SYSTEST_LAUNCHER", "")
    configure = ["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DTOVRA_BUILD_TESTS=OFF"]
    if launcher:
        configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=" + launcher,
                      "-DCMAKE_C_COMPILER_LAUNCHER=" + launcher]
    for argv, cwd in ((configure, None), (["cmake", "--build", build_dir], None),
                      (["cpack", "-G", "DEB"], build_dir)):
        out = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, timeout=BUILD_TIMEOUT)
        if out.returncode != 0:
            raise AssertionError("%s failed:\n%s" % (" ".join(argv), out.stdout[-6000:]))
    debs = sorted(n for n in os.listdir(build_dir)
                  if n.startswith("tovra-access_") and n.endswith(".deb"))
    if len(debs) != 1:
        raise AssertionError("expected one package in %s, found %s" % (build_dir, debs))
    return os.path.join(build_dir, debs[0])


def package_relations(deb: str) -> list:
    """The packages the .deb depends on and recommends (first of each alternative)."""
    names = []
    for field in ("Depends", "Recommends"):
        text = subprocess.run(["dpkg-deb", "-f", deb, field], stdout=subprocess.PIPE, text=True,
                              check=True).stdout
        for item in text.split(","):
            name = item.split("|")[0].split("(")[0].strip()
            if name:
                names.append(name)
    return names


class DnsLog:
    """The questions one dns_responder received."""

    def __init__(self, path: str) -> None:
        self.path = path

    def names(self) -> list:
        try:
            with open(self.path, encoding="utf-8") as f:
                return [json.loads(line)["name"] for line in f if line.strip()]
        except FileNotFoundError:
            return []


class Connection:
    """`tovra-connect connect` of the container's user, until disconnect()."""

    PIDFILE = HOME + "/connect.pid"

    def __init__(self, test: "PackageOnSystemd") -> None:
        self.c = test.c
        self.test = test
        inner = ('echo $$ > %s && exec %s/bin/tovra-connect connect --data %s --root-certs %s '
                 '--login %s --rak %s/site.rak --log %s/engine.log --observe --stay -1'
                 % (self.PIDFILE, PREFIX, DATA, ROOTCERT, lc.LOGIN, HOME, HOME))
        proc = self.c.popen(test.as_user(["sh", "-c", inner]), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.run = lc.EngineRun(proc)
        proc.stdin.write(lc.PASSWORD + "\n")
        proc.stdin.close()

    def wait_connected(self) -> None:
        line = self.run.wait_for("start: connected", "start: failed", timeout=120)
        if not line.startswith("start: connected"):
            raise AssertionError("%s\n--- engine log:\n%s\n--- launcher log:\n%s" % (
                self.run.output(), self.tail(HOME + "/engine.log"),
                self.tail("/var/log/tovra-access/tovra-access-vpn-launcher.log")))

    def tail(self, path, size=6000):
        try:
            with open(self.c.path(path.lstrip("/")), "rb") as f:
                return f.read()[-size:].decode("utf-8", "replace")
        except OSError as e:
            return "(%s)" % e.strerror

    def disconnect(self) -> str:
        self.c.run(self.test.as_user(["sh", "-c", "kill -TERM $(cat %s)" % self.PIDFILE]))
        rc = self.run.wait(120)
        if rc != 0:
            raise AssertionError("tovra-connect ended with %d:\n%s" % (rc, self.run.output()))
        return self.run.output()


CANNOT_RUN = ct.cannot_run()


@unittest.skipIf(CANNOT_RUN, "cannot boot a container here: %s" % CANNOT_RUN)
class PackageOnSystemd(unittest.TestCase):
    c: ct.Container
    site: lab_site.Site
    failed_phase = ""

    @classmethod
    def setUpClass(cls):
        lab_interrupt.install()
        cls.workdir = ""
        cls.site = cls.c = None
        cls.peers = []
        # SIGTERM/SIGINT end the run through an exception that skips tearDownClass: the same
        # teardown then runs at exit, before the site's own.
        atexit.register(cls._tear_down)
        ct.cleanup_stale()
        lab_site.cleanup_stale()
        try:
            cls._set_up()
        except BaseException:
            cls._tear_down()
            raise

    @classmethod
    def _set_up(cls):
        started = time.monotonic()
        build = (os.environ.get("TOVRA_SYSTEST_BUILD")
                 or os.path.join(REPO, "build-test", "systest-package"))
        cls.deb = build_package(build)
        phase("package build", started)
        started = time.monotonic()
        root = ct.rootfs(package_relations(cls.deb), os.path.join(build, "rootfs.log"))
        phase("root file system", started)
        started = time.monotonic()
        with lab_interrupt.protected():
            cls.workdir = tempfile.mkdtemp(prefix="tovra-e2e-%d-" % os.getpid())
        os.chmod(cls.workdir, 0o755)
        cls.site = lab_site.Site(cls.workdir).start()
        cls.ticket = "T" + os.urandom(8).hex()
        cls.site.set_credentials(cls.ticket, fake_broker.vpn_password(
            fake_broker.BrokerConfig().qel_key, lc.LOGIN, lc.PASSWORD, cls.ticket))
        cls._start_peers()
        phase("test site", started)
        started = time.monotonic()
        cls.c = ct.Container(root, netns=cls.site.pc_ns,
                             console_log=os.path.join(build, "container-console.log"))
        cls.c.start()
        phase("container boot", started)

    @classmethod
    def _start_peers(cls):
        site = cls.site
        path = lambda name: os.path.join(cls.workdir, name)  # noqa: E731
        # A static address: the office's DNS server comes with it.
        cls.peers.append(lc.start_broker(site, cls.ticket, path("broker.log"), [
            ("LAN/ClientAddress", CLIENT_ADDR), ("LAN/DNSAddress", OFFICE_DNS)]))
        cls.peers.append(lab_site.start_fake_box(
            site, "office", site.box_addr, port=site.box_port, users=[(lc.LOGIN, lc.PASSWORD)],
            log=path("box.log"), broker_ports=(lc.BROKER_TCP, lc.BROKER_UDP))[0])
        responder = os.path.join(HERE, "dns_responder.py")
        for ns, host, answer in (("office", OFFICE_DNS, OFFICE_ANSWER),
                                 ("wan", LOCAL_DNS, LOCAL_ANSWER)):
            cls.peers.append(site.spawn_ready(
                ns, [sys.executable, responder, "--host", host, "--answer", answer,
                     "--log", path("dns-%s.log" % ns)])[0])
        cls.office_dns, cls.local_dns = DnsLog(path("dns-office.log")), DnsLog(path("dns-wan.log"))

    @classmethod
    def tearDownClass(cls):
        cls._tear_down()

    @classmethod
    def _tear_down(cls):
        with lab_interrupt.protected():  # a second signal does not cut it short
            cls._take_down()

    @classmethod
    def _take_down(cls):
        errors = []
        c, site, workdir, peers = cls.c, cls.site, cls.workdir, cls.peers
        cls.c = cls.site = None
        cls.workdir, cls.peers = "", []
        for step in ((c.stop if c else None), (site.stop if site else None)):
            if step is None:
                continue
            try:
                step()
            except Exception as e:  # noqa: BLE001 - the rest still goes
                errors.append(str(e))
        for peer in peers:
            peer.stdout.close()  # the site has stopped them
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)
        # Nothing of the container or the site stays on the host.
        if c is not None:
            errors += ["left on the host: " + x for x in ct.leftovers(c)]
        if site is not None:
            errors += ["namespace left: " + n for n in lab_site.list_namespaces(site.prefix)]
        if errors:
            raise AssertionError("\n".join(errors))

    def setUp(self):
        # Each phase goes on from the machine the one before left.
        if self.failed_phase:
            self.fail("not run: the phase before (%s) failed" % self.failed_phase)

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        super().run(result)
        if result and len(result.failures) + len(result.errors) > before and not self.failed_phase:
            type(self).failed_phase = self._testMethodName

    # -- helpers ----------------------------------------------------------------------------

    def as_user(self, argv):
        return ["setpriv", "--reuid=" + USER, "--regid=" + USER, "--init-groups",
                "env", "HOME=" + HOME, "USER=" + USER, *argv]

    def user_run(self, argv, **kw):
        return self.c.run(self.as_user(argv), **kw)

    def apt(self, *args):
        out = self.c.run(["apt", "-y", *args], check=False, timeout=300,
                         env=["DEBIAN_FRONTEND=noninteractive"])
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out.stdout + out.stderr

    def unit(self, name, *props):
        out = self.c.run(["systemctl", "show", "-p", ",".join(props), name]).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def adapter_alias(self):
        """The alias of the installed adapter, None when there is no such device."""
        out = lab_site._run(["ip", "-n", self.site.pc_ns, "-d", "-j", "link", "show", ADAPTER],
                            check=False)
        if out.returncode != 0:
            return None
        return json.loads(out.stdout)[0].get("ifalias", "")

    def exists(self, path):
        return os.path.lexists(self.c.path(path.lstrip("/")))

    def in_container(self, *argv):
        """Whether argv succeeds in the container, where its mounts are in view."""
        return self.c.run(list(argv), check=False).returncode == 0

    def gai(self):
        """/etc/gai.conf as the programs of the machine read it."""
        return self.c.run(["cat", "/etc/gai.conf"]).stdout

    def mapped_precedence(self):
        """The precedence gai.conf gives IPv4-mapped addresses; None without such a line (the
        commented example lines of Debian's own file do not count)."""
        for line in self.gai().splitlines():
            words = line.split()
            if words[:2] == ["precedence", "::ffff:0:0/96"] and len(words) > 2:
                return int(words[2])
        return None

    def lookup(self, name):
        """The address the machine's resolver gives the user for name."""
        out = self.user_run(["getent", "ahostsv4", name], check=False, timeout=60)
        return out.stdout.split()[0] if out.stdout.split() else "(none: %d)" % out.returncode

    def adapter_dns(self):
        """The adapter's own DNS servers and domains in resolved, as `resolvectl dns` and
        `resolvectl domain` of the link list them ("Link 7 (tovra0): ...")."""
        values = []
        for what in ("dns", "domain"):
            out = self.c.run(["resolvectl", what, ADAPTER], check=False)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            self.assertIn("(%s):" % ADAPTER, out.stdout)
            values.append(out.stdout.split("):", 1)[1].split())
        return tuple(values)

    def tunnel_dns_in_use(self):
        """resolved sends DNS over the adapter, with the routing domain of every name."""
        out = self.c.run(["resolvectl", "status", ADAPTER], check=False).stdout
        fields = dict(line.strip().split(":", 1) for line in out.splitlines() if ":" in line)
        return ("DNS" in fields.get("Current Scopes", "").split()
                and "~." in fields.get("DNS Domain", "").split())

    def dns_state(self):
        """What resolved and the two servers say, for a failure's message."""
        status = self.c.run(["resolvectl", "status"], check=False).stdout
        links = self.c.run(["ip", "-br", "addr"], check=False).stdout
        return "%s\n%s\noffice server asked: %s\nlocal server asked: %s" % (
            status, links, self.office_dns.names(), self.local_dns.names())

    def office_lan_answers(self):
        return self.c.run(["ping", "-c", "1", "-W", "3", self.site.lan_box_addr],
                          check=False).returncode == 0

    def wait_until(self, what, check, timeout=60):
        deadline = time.monotonic() + timeout
        while not check():
            if time.monotonic() > deadline:
                self.fail("timed out waiting until " + what)
            time.sleep(0.2)

    # -- the phases, in order ---------------------------------------------------------------

    def test_1_install_starts_the_launcher_and_makes_the_adapter(self):
        started = time.monotonic()
        shutil.copy(self.deb, self.c.path("root"))
        self.apt("install", "/root/" + os.path.basename(self.deb))
        phase("install", started)
        launcher = self.unit(LAUNCHER_UNIT, "Type", "ActiveState", "SubState", "UnitFileState")
        self.assertEqual(launcher, {"Type": "notify", "ActiveState": "active",
                                    "SubState": "running", "UnitFileState": "enabled"})
        adapters = self.unit(ADAPTERS_UNIT, "ActiveState", "UnitFileState")
        self.assertEqual(adapters, {"ActiveState": "active", "UnitFileState": "enabled"})
        self.assertEqual(self.adapter_alias(), ALIAS)
        # The launcher's log is not for every user of the machine, also once systemd started it.
        self.assertEqual(os.stat(self.c.path("var/log/tovra-access")).st_mode & 0o777, 0o750)
        # The user of the machine, and the root certificates the administrator puts in place.
        self.c.run(["useradd", "--create-home", "--shell", "/bin/sh", USER])
        for name in os.listdir(self.site.pki.root_folder):
            shutil.copy(os.path.join(self.site.pki.root_folder, name), self.c.path(ROOTCERT[1:]))

    def test_2_user_connects_and_names_resolve_through_the_tunnel(self):
        started = time.monotonic()
        # The PC key, made by the user; the site's administrator makes the definition of it.
        self.user_run(["mkdir", "-p", DATA])
        self.user_run([PREFIX + "/bin/tovra-connect", "setup", "--data", DATA,
                       "--rae", HOME + "/pc.rae"], timeout=600)
        rak = os.path.join(self.workdir, "site.rak")
        dm.make_rak(self.c.path(HOME[1:], "pc.rae"), self.site.pki.dir, rak,
                    address=self.site.broker_addr, address2=self.site.broker_addr,
                    port=str(lc.BROKER_TCP), udp_test_port=str(lc.BROKER_UDP))
        shutil.copy(rak, self.c.path(HOME[1:], "site.rak"))
        self.c.run(["chown", USER + ":", HOME + "/site.rak"])
        # The local network's DNS server, as the network set-up of the machine gives it.
        self.c.run(["resolvectl", "dns", "pc0", LOCAL_DNS])
        self.assertEqual(self.lookup("before.office.test"), LOCAL_ANSWER)
        self.assertFalse(self.office_lan_answers())
        phase("user set-up", started)

        started = time.monotonic()
        conn = Connection(self)
        conn.wait_connected()
        phase("connect", started)
        # The launcher hands the tunnel's DNS server to resolved while the engine finishes its
        # connection, and resolved takes the link up only once the kernel reports it up (that
        # can come later than "connected"): wait for both, not for a time.
        started = time.monotonic()
        self.wait_until("resolved routes every name to the tunnel", self.tunnel_dns_in_use)
        phase("tunnel DNS after connected", started)
        local_before = len(self.local_dns.names())
        self.assertTrue(self.office_lan_answers())
        self.assertEqual(self.lookup("fileserver.office.test"), OFFICE_ANSWER, self.dns_state())
        self.assertIn("fileserver.office.test", self.office_dns.names())
        self.assertEqual(self.local_dns.names()[local_before:], [],
                         "lookups reached the local network's DNS server during the tunnel\n"
                         + self.dns_state())
        out = conn.disconnect()
        self.assertIn("stop: done", out)
        # The adapter outlives the tunnel: its own settings are handed back (resolved would
        # ignore them on a link without carrier, but the next connection on it would not).
        self.assertEqual(self.adapter_dns(), ([], []), self.dns_state())
        # The local server answers again, the office one is asked no more.
        self.assertEqual(self.lookup("after.office.test"), LOCAL_ANSWER)
        self.assertNotIn("after.office.test", self.office_dns.names())
        self.assertFalse(self.office_lan_answers())
        # OpenVPN reported nothing through the launcher's notification socket.
        journal = self.c.run(["journalctl", "-u", LAUNCHER_UNIT, "--no-pager"], check=False).stdout
        self.assertNotIn("reception only permitted for main PID", journal)

    def test_3_launcher_restart_while_connected_still_hands_the_adapter_back(self):
        # What a package upgrade does: the launcher restarts, OpenVPN (KillMode=process) stays.
        started = time.monotonic()
        gai_before = self.gai()
        conn = Connection(self)
        conn.wait_connected()
        self.wait_until("resolved routes every name to the tunnel", self.tunnel_dns_in_use)
        # IPv4 is preferred while connected: the launcher's table covers gai.conf.
        raised = self.mapped_precedence()
        self.assertIsNotNone(raised, self.gai())
        self.assertTrue(self.in_container("test", "-e", GAI_TABLE))
        pid_file = "/run/tovra-access-vpn-launcher/brenmoor.tovra.tovra-duvuva.event_proc"
        openvpn = self.c.run(["cat", pid_file]).stdout.split()[0]
        running = lambda: self.c.run(["sh", "-c", "kill -0 " + openvpn],  # noqa: E731
                                     check=False).returncode == 0
        before = self.unit(LAUNCHER_UNIT, "MainPID")["MainPID"]
        self.c.run(["systemctl", "restart", LAUNCHER_UNIT])
        self.assertNotEqual(self.unit(LAUNCHER_UNIT, "MainPID")["MainPID"], before)
        self.assertEqual(self.unit(LAUNCHER_UNIT, "ActiveState"), {"ActiveState": "active"})
        self.assertTrue(running(), "OpenVPN did not outlive the restart")
        self.assertTrue(self.office_lan_answers())
        # IPv4 stays preferred for the rest of the connection.
        self.assertEqual(self.mapped_precedence(), raised, self.gai())
        self.assertTrue(self.in_container("test", "-e", GAI_TABLE))
        phase("connect, launcher restart", started)
        # The restarted launcher stops the OpenVPN of the one before and hands the adapter back.
        self.assertIn("stop: done", conn.disconnect())
        self.wait_until("OpenVPN has ended", lambda: not running())
        self.assertEqual(self.adapter_dns(), ([], []), self.dns_state())
        self.assertEqual(self.lookup("after-restart.office.test"), LOCAL_ANSWER)
        self.assertNotIn("after-restart.office.test", self.office_dns.names())
        # The restarted launcher puts the machine's own gai.conf back and leaves no table.
        self.assertEqual(self.gai(), gai_before)
        self.assertFalse(self.in_container("test", "-e", GAI_TABLE))

    def test_4_restart_makes_the_adapter_again(self):
        started = time.monotonic()

        def power_cycle():
            # A tap device does not outlive the machine; the network namespace here does.
            self.assertEqual(self.adapter_alias(), ALIAS)
            lab_site._run(["ip", "-n", self.site.pc_ns, "link", "del", ADAPTER])

        self.c.restart(between=power_cycle)
        phase("restart", started)
        self.assertEqual(self.adapter_alias(), ALIAS)
        self.assertEqual(self.unit(ADAPTERS_UNIT, "ActiveState"), {"ActiveState": "active"})
        self.assertEqual(self.unit(LAUNCHER_UNIT, "ActiveState"), {"ActiveState": "active"})
        # The launcher answers: a connection through the re-made adapter.
        started = time.monotonic()
        conn = Connection(self)
        conn.wait_connected()
        self.assertTrue(self.office_lan_answers())
        self.assertIn("stop: done", conn.disconnect())
        phase("connect after restart", started)

    def test_5_remove_then_purge(self):
        self.user_run(["mkdir", "-p", OTHER])
        self.user_run(["sh", "-c", "echo kept > %s/notes.txt" % OTHER])
        self.assertTrue(os.listdir(self.c.path(DATA[1:])))  # the PC key at least
        started = time.monotonic()
        self.apt("remove", "tovra-access")
        phase("remove", started)
        for unit in (LAUNCHER_UNIT, ADAPTERS_UNIT):
            with self.subTest(unit=unit):
                self.assertEqual(self.unit(unit, "ActiveState"), {"ActiveState": "inactive"})
        self.assertIsNone(self.adapter_alias())
        gone = [PREFIX + "/bin/tovra-access-vpn-launcher", PREFIX + "/bin/tovra-connect",
                PREFIX + "/lib/libInstalix64.so", "/lib/systemd/system/" + LAUNCHER_UNIT]
        kept = ["/etc/tovra-access/tovra-access.conf", DATA, OTHER + "/notes.txt",
                "/var/log/tovra-access/installer.log"]
        for path in gone:
            with self.subTest(removed=path):
                self.assertFalse(self.exists(path))
        for path in kept:
            with self.subTest(kept=path):
                self.assertTrue(self.exists(path))

        started = time.monotonic()
        self.apt("purge", "tovra-access")
        phase("purge", started)
        for path in (DATA, "/etc/tovra-access/tovra-access.conf", "/var/lib/tovra-access",
                     "/var/log/tovra-access", "/etc/systemd/system/" + LAUNCHER_UNIT,
                     "/etc/systemd/system/" + ADAPTERS_UNIT):
            with self.subTest(purged=path):
                self.assertFalse(self.exists(path))
        # The root certificates are the administrator's own files: dpkg leaves them.
        self.assertTrue(os.listdir(self.c.path(ROOTCERT[1:])))
        with open(self.c.path(OTHER[1:], "notes.txt")) as f:
            self.assertEqual(f.read(), "kept\n")
        self.assertTrue(self.exists(HOME + "/.local/share/HALVANE/tovra"))


if __name__ == "__main__":
    unittest.main()
