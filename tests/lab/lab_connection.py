#!/usr/bin/env python3
"""One real connection through the test site: the engine (the tovra-connect program) and the
real launcher service in the site's "pc" namespace, the fake broker in "broker", the fake
tovra-box on the tunnel side in "office", and a connection definition that the definition
maker makes for the engine's own PC environment key. Needs root.

Used by test_end_to_end.py, benchmark.py and demo.py:

  with Lab(build_dir, record_signals=False) as lab:
      run = lab.connect(["--observe", "--stay", "20"])     # EngineRun, already started
                                                           # (echo=True prints its lines)
      run.wait_for("start: ")  -> the line;  run.wait(timeout) -> exit status;  run.lines
      lab.host_route()      -> `ip -4 route show <server>` in pc (empty once removed)
      lab.gai_text()        -> gai.conf as the launcher sees it;  lab.gai_original
      lab.openvpn_pids()    -> OpenVPN processes in pc
      lab.signals()         -> signals OpenVPN received (record_signals=True: a small wrapper
                               between the launcher and openvpn writes them down)
      lab.site              -> the lab_site.Site
  Lab().start(prepare) runs prepare(lab) once it is up (a failure stops it);
  lab.stop_leaving_nothing() stops it and fails if a namespace of its site is left.

Everything it starts (namespaces, processes, the launcher's gai.conf bind mount, which lives in
the launcher's own mount namespace, files) is gone after stop(). stop() first lets running
engines disconnect (SIGTERM), then ends any OpenVPN still running in pc (the launcher's OpenVPN
runs as root and outlives the engine and the launcher), then the launcher and the site; an
interrupt (lab_interrupt) waits until it is done.

The build folder holds src/tools/tovra-connect and src/launcher/tovra-access-vpn-launcher; see
find_build_dir() for how it is found.
"""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
from typing import Callable, List, Optional, Sequence

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import definition_maker as dm  # noqa: E402
import fake_broker  # noqa: E402
import lab_interrupt  # noqa: E402
import lab_site  # noqa: E402

TOOL = os.path.join("src", "tools", "tovra-connect")
CLIENT = os.path.join("src", "client", "tovra-duvuva")
CLIENT_DRIVER = os.path.join("tests", "lab", "tovra-client-driver")
CLIENT_USER = 65534  # nobody: the client runs as an ordinary user with no rights of its own
LAUNCHER = os.path.join("src", "launcher", "tovra-access-vpn-launcher")
CTL_NAME = "brenmoor.tovra.tovra-duvuva.pipe_ctl"
LOGIN, PASSWORD = "user01", "Passw0rd!"
BROKER_TCP, BROKER_UDP = 8443, 8444
WAIT_SECONDS = 5.0  # the engine's fixed wait before the VPN starts
# The server's message that the tovra-box hands out with the last login.
BOX_MESSAGE = [("Type", "warning"), ("Title", "Lab notice"),
               ("Paragraph", "The office LAN is serviced on Sunday."),
               ("Paragraph2", "Save your work before 18:00."), ("URL", "https://box.example/notice")]


def as_user(uid: int, gid: int, env: Sequence[str], argv: Sequence[str]) -> List[str]:
    """argv run as uid:gid without supplementary groups, in a clean environment with env."""
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups",
            "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/nonexistent", *env, *argv]


def start_broker(site: lab_site.Site, ticket: str, log: str,
                 settings: Sequence["tuple[str, str]"] = ()) -> subprocess.Popen:
    """fake_broker.py on the site's broker host at BROKER_TCP/BROKER_UDP for LOGIN and ticket,
    pointing at the site's server, box and LAN, and waits until it serves; settings: further
    (key, value) pairs of its answer. Tracked by the site (stopped with it); its stdout stays
    open."""
    proc, _ = site.spawn_ready("broker", [
        sys.executable, os.path.join(HERE, "fake_broker.py"), "serve",
        "--host", site.broker_addr, "--tcp-port", str(BROKER_TCP), "--udp-port", str(BROKER_UDP),
        "--user", "%s=%s" % (LOGIN, PASSWORD), "--ticket", ticket,
        "--set", "VPN/DstAddress=" + site.server_addr,
        "--set", "VPN/DstPort=%d" % site.server_port,
        "--set", "VPN/VirtualBoxAddress=%s/%s" % (site.box_addr, site.tunnel_netmask),
        "--set", "LAN/BoxAddress=%s/%s" % (site.lan_box_addr, site.lan_netmask),
        # The tunnel's far end: the default route goes into the tunnel through it.
        "--set", "LAN/Gateway=" + site.tunnel_server_addr,
        *[a for key, value in settings for a in ("--set", "%s=%s" % (key, value))],
        "--log", log])
    return proc


class LabError(Exception):
    pass


def _has_programs(path: str) -> bool:
    return all(os.access(os.path.join(path, p), os.X_OK) for p in (TOOL, LAUNCHER))


def find_build_dir(explicit: Optional[str] = None) -> str:
    """The build folder: the one given, else TOVRA_BUILD_DIR or BUILD_DIR (relative names are
    taken from the repository's top), else the folder ctest runs in (our parent's working
    folder), else build-test (scripts/test.sh) or build (scripts/run.sh)."""
    candidates = [explicit, os.environ.get("TOVRA_BUILD_DIR"), os.environ.get("BUILD_DIR")]
    try:
        candidates.append(os.readlink("/proc/%d/cwd" % os.getppid()))
    except OSError:
        pass
    candidates += ["build-test", "build"]
    for c in candidates:
        if not c:
            continue
        path = c if os.path.isabs(c) else os.path.join(REPO, c)
        if _has_programs(path):
            return os.path.abspath(path)
    raise LabError("no build folder with %s and %s (set TOVRA_BUILD_DIR)" % (TOOL, LAUNCHER))


_SIGNAL_WRAPPER = r'''#!/usr/bin/python3
# Between the launcher and openvpn: writes down every signal the launcher sends and passes it on.
import signal, subprocess, sys
child = subprocess.Popen([%(openvpn)r] + sys.argv[1:])
def forward(sig, frame):
    with open(%(log)r, "a") as f:
        f.write(signal.Signals(sig).name + "\n")
    child.send_signal(sig)
for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
    signal.signal(s, forward)
rc = child.wait()
sys.exit(rc if rc >= 0 else 128 - rc)
'''


class EngineRun:
    """One `tovra-connect connect` in pc; its standard output is read line by line."""

    def __init__(self, proc: subprocess.Popen, echo: bool = False) -> None:
        self.proc = proc
        show = (lambda line: print("  engine | " + line, flush=True)) if echo else None
        self._out = lab_site.LineReader(proc.stdout, echo=show)
        self.lines = self._out.lines

    def wait_for(self, *prefixes: str, timeout: float = 90) -> str:
        """The first line starting with one of the prefixes; LabError when the program ends or
        the time passes first."""
        i = self._out.wait_for(lambda line: line.startswith(prefixes), timeout)
        if i is None:
            raise LabError("tovra-connect %s before %r; output:\n%s" % (
                "ended" if self._out.ended else "timed out", prefixes, self.output()))
        return self.lines[i]

    def find(self, prefix: str) -> Optional[str]:
        return next((l for l in list(self.lines) if l.startswith(prefix)), None)

    def wait(self, timeout: float = 120) -> int:
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired as e:
            raise LabError("tovra-connect still runs after %ss; output:\n%s" % (timeout, self.output())) from e
        self._out.close()
        return rc

    def output(self) -> str:
        return self._out.text()

    def close(self) -> None:
        """Once the program has ended: the reader is done, the pipe closed."""
        self._out.close()


def event_time(line: str) -> float:
    """The t=SECONDS of an event line."""
    return float(line.rsplit("t=", 1)[1])


class Lab(lab_interrupt.Startable):
    def __init__(self, build_dir: Optional[str] = None, *, record_signals: bool = False,
                 tmpdir: Optional[str] = None, box_switches: Sequence[str] = ()) -> None:
        """box_switches: further fake_box.py switches (its policies, for example)."""
        self.build = find_build_dir(build_dir)
        self.box_switches = list(box_switches)
        self.tool = os.path.join(self.build, TOOL)
        self.launcher_program = os.path.join(self.build, LAUNCHER)
        self.record_signals = record_signals
        self.tmpdir = tmpdir
        self.site: Optional[lab_site.Site] = None
        self.workdir = ""
        self.launcher: Optional[subprocess.Popen] = None
        self.ticket = "T" + os.urandom(8).hex()
        self.vpn_password = ""
        self.gai_original = "# tovra lab: the machine's own address selection table\n"
        self._procs: List[subprocess.Popen] = []
        self._runs: List[EngineRun] = []
        self._peers: List[subprocess.Popen] = []
        self._started = False

    # -- life ------------------------------------------------------------------------------

    def start(self, prepare: Optional[Callable[["Lab"], None]] = None) -> "Lab":
        """prepare runs once everything is up (e.g. Lab.prepare_client_user); when it fails, the
        lab is stopped too."""
        if os.geteuid() != 0:
            raise LabError("the test site needs root")
        self._started = True
        with self.stopped_on_failure():
            with lab_interrupt.protected():
                self.workdir = tempfile.mkdtemp(prefix="tovra-e2e-%d-" % os.getpid(),
                                                dir=self.tmpdir)
            os.chmod(self.workdir, 0o755)
            for name in ("run", "logs", "tables", "data"):
                os.mkdir(self.path(name), 0o700 if name == "data" else 0o755)
            with open(self.path("gai.conf"), "w") as f:
                f.write(self.gai_original)
            self.site = lab_site.Site(self.workdir)
            self.site.start()
            self.vpn_password = fake_broker.vpn_password(fake_broker.BrokerConfig().qel_key, LOGIN,
                                                          PASSWORD, self.ticket)
            self.accept_vpn_password()
            self._start_launcher()
            self._make_definition()
            self._start_peers()
            if prepare is not None:
                prepare(self)
        return self

    def stop(self) -> None:
        with lab_interrupt.protected():
            self._stop()

    def stop_leaving_nothing(self) -> None:
        """stop(), then LabError if a namespace of the site is left."""
        prefix = self.site.prefix if self.site else None
        self.stop()
        left = lab_site.list_namespaces(prefix) if prefix else []
        if left:
            raise LabError("namespaces left: %s" % left)

    def _stop(self) -> None:
        if not self._started:
            return
        self._started = False
        errors: List[BaseException] = []

        def step(action, *args, **kw) -> None:
            try:
                action(*args, **kw)
            except Exception as e:  # noqa: BLE001 - every later step must still run
                errors.append(e)

        for run in self._runs:
            # SIGTERM disconnects; a run that cannot is killed and its OpenVPN ended below.
            step(lab_site._stop_process, run.proc, timeout=30)
            step(run.close)
        self._runs.clear()
        if self.site is not None:
            step(self._end_openvpn)
        for proc in reversed(self._procs):
            step(lab_site._stop_process, proc, timeout=70)  # the launcher may wait for OpenVPN
        self._procs.clear()
        if self.site is not None:
            step(self.site.stop)
        for peer in self._peers:
            if peer.stdout is not None:
                step(peer.stdout.close)
        self._peers.clear()
        if self.workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)
        if errors:
            raise LabError("teardown: %s" % "; ".join(str(e) for e in errors))

    def _end_openvpn(self) -> None:
        """Ends the OpenVPN the launcher started, if it still runs (it has no parent to die
        with): found among pc's processes, so also one whose launcher has gone."""
        if self.site.pc_ns in lab_site.list_namespaces():
            lab_site._stop_pids(self.openvpn_pids())

    def path(self, *names: str) -> str:
        return os.path.join(self.workdir, *names)

    # -- parts -----------------------------------------------------------------------------

    def engine_env(self) -> List[str]:
        return ["TOVRA_RUNTIME_DIR=" + self.path("run"),
                "TOVRA_FIRMWARE_IMAGE=" + self.path("run", "rsmb"),
                "TOVRA_CONFIG=" + self.path("absent.conf")]

    def _start_launcher(self) -> None:
        openvpn = shutil.which(lab_site.OPENVPN) or lab_site.OPENVPN
        if self.record_signals:
            wrapper = self.path("openvpn-wrapper")
            with open(wrapper, "w") as f:
                f.write(_SIGNAL_WRAPPER % {"openvpn": openvpn, "log": self.path("signals.log")})
            os.chmod(wrapper, 0o755)
            openvpn = wrapper
        env = self.engine_env() + [
            "TOVRA_OPENVPN=" + openvpn,
            "TOVRA_GAI_CONF=" + self.path("gai.conf"),
            "TOVRA_FIRMWARE_TABLES=" + self.path("tables"),
            "LOGS_DIRECTORY=" + self.path("logs"),
        ]
        log = open(self.path("launcher.out"), "wb")
        try:
            # `env -u` keeps a systemd notify socket of ours away from it.
            with lab_interrupt.protected():
                self.launcher = self.site.ns_exec("pc", ["env", "-u", "NOTIFY_SOCKET", *env,
                                                         self.launcher_program],
                                                  track=False, stdin=subprocess.DEVNULL,
                                                  stdout=log, stderr=subprocess.STDOUT)
                self._procs.append(self.launcher)
        finally:
            log.close()
        deadline = time.monotonic() + 120
        while not (os.path.exists(self.path("run", CTL_NAME)) and
                   os.path.exists(self.path("run", "rsmb"))):
            if self.launcher.poll() is not None or time.monotonic() > deadline:
                raise LabError("the launcher did not come up:\n" + self.launcher_log())
            time.sleep(0.05)

    def _make_definition(self) -> None:
        rae = self.path("pc.rae")
        out = self.tool_run(["setup", "--data", self.path("data"), "--rae", rae])
        if out.returncode != 0:
            raise LabError("tovra-connect setup failed:\n" + out.stdout + out.stderr)
        site = self.site
        dm.make_rak(rae, site.pki.dir, self.path("lab.rak"), address=site.broker_addr,
                    address2=site.broker_addr, port=str(BROKER_TCP), udp_test_port=str(BROKER_UDP))

    def _start_peers(self) -> None:
        site = self.site
        broker = start_broker(site, self.ticket, self.path("broker.log"))
        box, _ = lab_site.start_fake_box(site, "office", site.box_addr, port=site.box_port,
                                         users=[(LOGIN, PASSWORD)], log=self.path("box.log"),
                                         messages=BOX_MESSAGE, broker_ports=(BROKER_TCP, BROKER_UDP),
                                         extra=self.box_switches)
        # Stopped by the site (tracked there); their output pipes are closed at stop().
        self._peers = [broker, box]

    # -- running the engine ----------------------------------------------------------------

    def tool_argv(self, args: Sequence[str]) -> List[str]:
        return ["env", *self.engine_env(), self.tool, *args]

    def tool_run(self, args: Sequence[str], timeout: float = 120) -> subprocess.CompletedProcess:
        return self.site.ns_run("pc", self.tool_argv(args), check=False, timeout=timeout)

    def connect(self, extra: Sequence[str] = (), *, password: str = PASSWORD,
                import_definition: bool = True, echo: bool = False) -> EngineRun:
        """Starts `tovra-connect connect` in pc with the lab's definition and user; the password
        goes in on standard input."""
        args = ["connect", "--data", self.path("data"), "--root-certs", self.site.pki.root_folder,
                "--login", LOGIN, "--log", self.path("engine.log")]
        if import_definition:
            args += ["--rak", self.path("lab.rak")]
        with lab_interrupt.protected():
            proc = self.site.ns_exec("pc", self.tool_argv([*args, *extra]), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            run = EngineRun(proc, echo)
            self._runs.append(run)
        assert proc.stdin is not None
        try:
            proc.stdin.write(password + "\n")
            proc.stdin.close()
        except BrokenPipeError:
            pass  # it ended already; its output says why
        return run

    def accept_vpn_password(self) -> None:
        """The OpenVPN server accepts the ticket with the VPN password the broker derives."""
        self.site.set_credentials(self.ticket, self.vpn_password)

    # -- the windowed client, as an ordinary user ---------------------------------------

    def prepare_client_user(self, brokers=(), uid: int = CLIENT_USER) -> None:
        """A data folder, a runtime folder and a settings file for CLIENT_USER, the user's own PC
        key (made as that user) and the definition "user.rak" the administrator makes of it;
        brokers: more (name, address) definitions pointing at other broker addresses."""
        self.client_uid = uid
        for name in ("userdata", "userrun"):
            os.mkdir(self.path(name), 0o700)
            os.chown(self.path(name), uid, uid)
        # The root certificates where every user may read them, as the package installs them.
        roots = self.path("rootcerts")
        shutil.copytree(self.site.pki.root_folder, roots)
        for name in [roots] + [os.path.join(roots, n) for n in os.listdir(roots)]:
            os.chmod(name, 0o755 if os.path.isdir(name) else 0o644)
        with open(self.path("client.conf"), "w") as f:
            f.write("[tovra-access]\r\nLicensePath=/nonexistent/license.pdf\r\nRootCertDirPath=%s\r\n" % roots)
        os.chmod(self.path("client.conf"), 0o644)
        rae = self.path("userdata", "pc.rae")
        out = self.site.ns_run("pc", self.as_client_user([self.tool, "setup", "--data", self.path("userdata"),
                                                          "--rae", rae]), check=False, timeout=600)
        if out.returncode != 0:
            raise LabError("setup as the user failed:\n" + out.stdout + out.stderr)
        for name, address in (("user.rak", self.site.broker_addr), *brokers):
            dm.make_rak(rae, self.site.pki.dir, self.path(name), address=address, address2=address,
                        port=str(BROKER_TCP), udp_test_port=str(BROKER_UDP))
            os.chmod(self.path(name), 0o644)

    def as_client_user(self, argv: Sequence[str], extra_env: Sequence[str] = ()) -> List[str]:
        """argv run as CLIENT_USER with the client's settings, in a clean environment."""
        env = [e for e in self.engine_env() if not e.startswith("TOVRA_CONFIG=")]
        uid = getattr(self, "client_uid", CLIENT_USER)
        gid = uid if uid == CLIENT_USER else pwd.getpwuid(uid).pw_gid
        return as_user(uid, gid, [*env, "TOVRA_CONFIG=" + self.path("client.conf"),
                                  "TOVRA_DATA_DIR=" + self.path("userdata"),
                                  "XDG_RUNTIME_DIR=" + self.path("userrun"), *extra_env], argv)

    # -- what can be seen from outside -----------------------------------------------------

    def host_route(self) -> str:
        return self.site.ns_run("pc", [lab_site.IP, "-4", "route", "show",
                                       self.site.server_addr]).stdout.strip()

    def gai_text(self) -> str:
        """gai.conf as the launcher sees it (its bind mount lives in its mount namespace)."""
        with open("/proc/%d/root%s" % (self.launcher.pid, self.path("gai.conf"))) as f:
            return f.read()

    def openvpn_pids(self) -> List[int]:
        out = lab_site._run([lab_site.IP, "netns", "pids", self.site.pc_ns], check=False).stdout
        pids = []
        for word in out.split():
            try:
                with open("/proc/%s/comm" % word) as f:
                    if f.read().strip() == "openvpn":
                        pids.append(int(word))
            except OSError:
                pass
        return pids

    def signals(self) -> List[str]:
        try:
            with open(self.path("signals.log")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def launcher_log(self) -> str:
        text = ""
        for name in (self.path("logs", "tovra-access-vpn-launcher.log"), self.path("launcher.out")):
            try:
                with open(name, errors="replace") as f:
                    text += f.read()
            except FileNotFoundError:
                pass
        return text

    def engine_log(self) -> str:
        try:
            with open(self.path("engine.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def ping_office_lan(self) -> bool:
        """The office LAN is reachable from pc only through the tunnel."""
        return self.site.ns_run("pc", ["ping", "-c", "1", "-W", "2", self.site.lan_box_addr],
                                check=False).returncode == 0
