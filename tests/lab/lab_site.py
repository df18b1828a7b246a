#!/usr/bin/env python3
"""Test site in network namespaces: a PC behind a WAN router, a broker host, and an office whose
host runs a real OpenVPN server (tap) with the tovra-box's addresses behind it.

Python standard library, the openssl command line, iproute2, setpriv and openvpn only
(TOVRA_LAB_OPENVPN names another openvpn binary). Needs root.

Layout (every address from 198.18.0.0/15; names "<prefix><role>", prefix "tvs<pid>-<n>-"):

  pc      pc0 198.18.10.2/24, default via 198.18.10.1      (engine, launcher, plain clients)
  wan     router, forwarding on: 198.18.10.1 (pc), 198.18.20.1 (office), 198.18.30.1 (broker)
  office  wan0 198.18.20.2/24, default via 198.18.20.1; OpenVPN server on 198.18.20.2:<port>,
          tap0 198.18.200.1/24 (clients get 198.18.200.2-253), lan0 198.18.201.1/24 (office LAN,
          route pushed); the fake tovra-box belongs on 198.18.200.1:6654
  broker  wan0 198.18.30.2/24, default via 198.18.30.1   (the fake broker listens here)

Before a tunnel is up pc cannot reach 198.18.200.0/24 or 198.18.201.0/24 (the router has no
route there), so anything that reaches them went through the tunnel. The office host does not
forward: once a client redirects its default route into the tunnel, the broker is out of reach
from pc until the tunnel ends (the engine talks to the broker only before the tunnel).

Certificates: the PKI of definition_maker (root CA -> customer CA); the server certificate
(serverAuth, nsCertType server) and plain-client certificates are issued here from the customer
CA with the openssl CLI. The server's --ca is root + customer CA, so it accepts the client
certificate of any definition made from the same PKI. The server checks user and password with
an --auth-user-pass-verify script (one configured pair; anything else gets AUTH_FAILED) and
records each attempt (user name and verdict) in auth.log; with auth_delay it takes that many
seconds more for each check, as a distant server would.

Python API (`import lab_site`):

  with Site(tmpdir=None, *, user="labuser", password="labpass", proto="udp", port=1194,
            pki=None, start_server=True, prefix=None, bits=2048, auth_delay=0.0) as site:
      site.ns(role) -> namespace name; site.pc_ns, .wan_ns, .office_ns, .broker_ns
      site.ns_exec(ns, argv, track=True, **popen_kw) -> Popen   (role or namespace name;
                     tracked processes get SIGTERM, then SIGKILL, at stop)
      site.ns_run(ns, argv, check=True, timeout=30, **kw) -> CompletedProcess (text output)
      site.spawn_ready(ns, argv, timeout=120, **popen_kw) -> (Popen, first output line): a
                     peer that prints a line once it serves, e.g. in office
                     [python3, fake_box.py, "--host", site.box_addr, "--port", "6654", ...]
      start_fake_box(site, ns, address, *, users=(), ...) -> (Popen, first output line): the
                     fake tovra-box with the site's PKI, naming the site's broker for the
                     next connection; the one way the lab tests start it
      site.server_addr, .server_port, .proto, .tunnel_server_addr ("198.18.200.1"),
      .tunnel_netmask, .tunnel_network, .box_addr (= tunnel_server_addr), .box_port (6654),
      .lan_box_addr, .lan_network, .broker_addr, .pc_addr, .pc_gateway, .user, .password
      site.pki (definition_maker.Pki), .ca_chain (root + customer CA PEM), .workdir,
      .server_log, .auth_log
      site.start_openvpn_server() / stop_openvpn_server()      (start waits until it is ready)
      site.set_credentials(user, password)                     (the pair the server accepts)
      site.set_auth_delay(seconds)             (extra time the server takes to check credentials)
      site.auth_attempts() -> [{"user": .., "ok": bool}, ...]
      site.make_client_bundle(path, *, cert=None, key=None, cn="lab-plain-client") -> path
                     PKCS#12 made with `openssl pkcs12 -export -legacy`, empty password, client
                     cert + key + customer CA + root; cert (PEM path or DER bytes, e.g.
                     MadeRak.client_cert_der) and key (PEM path) default to a fresh pair
      site.plain_client(bundle, *, user=None, password=None, redirect=False, extra_args=())
                     -> PlainClient: a plain openvpn client in pc with the launcher's options;
                     redirect=True adds --route-gateway, --redirect-gateway local and
                     --route 0.0.0.0 0.0.0.0 and the host route to the server via the router
      site.describe() -> dict (what `up` prints)
      site.stop()                                   (idempotent; also run at exit)
  Site.start() does what `with` does; Site.attach(description) -> a view of a site that another
      process runs (`up`): plain clients and commands; its stop() leaves the site up.
  PlainClient: .proc, .argv, .started (monotonic), .lines, wait_for(*texts, timeout) -> line,
      wait_exit(timeout) -> returncode, stop(timeout=30) -> returncode (SIGTERM), output()
  time_plain_connect(site, bundle, *, timeout=60, **client_kw) -> seconds from starting a plain
      client to its "Initialization Sequence Completed" (the client is stopped afterwards)
  cleanup(prefix) -> removed namespace names (processes in them killed first; one that another
      cleanup removes meanwhile is no error, and not named)
  cleanup_stale() -> what a killed run left (namespaces, work folders), see `cleanup` below
  LineReader(stream) -> .lines, .ended, wait_for(match, timeout, start=0) -> index or None,
      text(), close(): a child's output lines as they come; first_line(stream, timeout)
  SiteError on every failure.

Command line:
  lab_site.py up --dir D [--user U] [--password P] [--proto udp|tcp] [--port N] [--pki DIR]
             [--no-server] [--prefix P] [--auth-delay SECONDS]
      brings the site up, writes D/client.p12 (a plain-client bundle) and D/site.json, prints
      the same JSON on one line and stays up until SIGTERM/SIGINT or `down`
  lab_site.py down --dir D                  stops the site that `up --dir D` runs
  lab_site.py time-plain --dir D [--redirect] [--bundle P]   prints {"seconds": S} for a plain
      client against the site that `up --dir D` runs
  lab_site.py cleanup --prefix P            removes leftover namespaces whose names start with P
  lab_site.py cleanup                       removes what killed lab runs left: the namespaces and
      work folders (they hold private keys) of every lab process that no longer runs, with the
      processes (OpenVPN too) in those namespaces; runs in progress are left alone

Ctrl-C (or SIGTERM) at any moment tears down what was made: see lab_interrupt.
"""

import argparse
import atexit
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from typing import Callable, Dict, List, Optional, Sequence, Union

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import definition_maker as dm  # noqa: E402
import lab_interrupt  # noqa: E402

OPENSSL = dm.OPENSSL
OPENVPN = os.environ.get("TOVRA_LAB_OPENVPN", "openvpn")
IP = "ip"
SETPRIV = "setpriv"

ROLES = ("pc", "wan", "office", "broker")
PC_ADDR, PC_GATEWAY = "198.18.10.2", "198.18.10.1"
OFFICE_ADDR, OFFICE_GATEWAY = "198.18.20.2", "198.18.20.1"
BROKER_ADDR, BROKER_GATEWAY = "198.18.30.2", "198.18.30.1"
TUNNEL_NETWORK, TUNNEL_NETMASK, TUNNEL_SERVER = "198.18.200.0", "255.255.255.0", "198.18.200.1"
LAN_NETWORK, LAN_NETMASK, LAN_BOX = "198.18.201.0", "255.255.255.0", "198.18.201.1"
BOX_PORT = 6654
DATA_CIPHERS = "AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305:AES-128-CBC"
COMPLETED = "Initialization Sequence Completed"

_SERVER_EXT = """[ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
nsCertType = server
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
"""
_CLIENT_EXT = """[ext]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
"""

# Runs inside openvpn's server: argv = config path, then the via-file credentials path.
_VERIFY_SCRIPT = r'''import json, sys, time
with open(sys.argv[1], encoding="utf-8") as f:
    cfg = json.load(f)
time.sleep(cfg.get("delay", 0))  # a distant server takes its time
with open(sys.argv[2], "rb") as f:
    lines = f.read().decode("utf-8", "replace").split("\n")
user = lines[0] if lines else ""
ok = len(lines) >= 2 and user == cfg["user"] and lines[1] == cfg["password"]
with open(cfg["log"], "a", encoding="utf-8") as f:
    f.write(json.dumps({"user": user, "ok": ok}) + "\n")
sys.exit(0 if ok else 1)
'''


class SiteError(Exception):
    """A step of building, running or tearing down the site failed."""


# ---------------------------------------------------------------------------------------------
# processes and namespaces


def _run(argv: Sequence[str], check: bool = True, timeout: float = 30,
         **kw) -> subprocess.CompletedProcess:
    # Its own session: a Ctrl-C at the terminal reaches us alone, never an `ip netns del`
    # half-way through a teardown.
    kw.setdefault("start_new_session", True)
    try:
        proc = subprocess.run(list(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=timeout, check=False, **kw)
    except subprocess.TimeoutExpired as e:
        raise SiteError("%s: timed out after %ss" % (" ".join(argv), timeout)) from e
    if check and proc.returncode != 0:
        raise SiteError("%s failed (%d): %s" % (" ".join(argv), proc.returncode,
                                                proc.stderr.strip()))
    return proc


class LineReader:
    """The lines a child writes to a pipe (text or bytes), read by a thread as they come, so that
    a wait sees every line already written: a select() on the pipe does not, once the file object
    has read two lines at once into its buffer. Lines are kept without their line ends; with
    limit the thread stops after that many and leaves the rest in the stream."""

    def __init__(self, stream, echo: Optional[Callable[[str], None]] = None,
                 limit: Optional[int] = None) -> None:
        self.lines: List[str] = []
        self.ended = False  # no more lines come
        self._stream = stream
        self._echo = echo
        self._limit = limit
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self) -> None:
        try:
            while self._limit is None or len(self.lines) < self._limit:
                raw = self._stream.readline()
                if not raw:
                    break
                line = (raw.decode("utf-8", "replace") if isinstance(raw, bytes) else raw)
                line = line.rstrip("\r\n")
                if self._echo is not None:
                    self._echo(line)
                with self._cond:
                    self.lines.append(line)
                    self._cond.notify_all()
        except (OSError, ValueError):
            pass  # the stream was closed under us
        finally:
            with self._cond:
                self.ended = True
                self._cond.notify_all()

    def wait_for(self, match: Callable[[str], bool], timeout: float,
                 start: int = 0) -> Optional[int]:
        """The index of the first line from start on that match() accepts; None when no more
        lines come or timeout passes first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(self.lines)):
                    if match(self.lines[i]):
                        return i
                start = max(start, len(self.lines))
                left = deadline - time.monotonic()
                if self.ended or left <= 0:
                    return None
                self._cond.wait(left)

    def text(self) -> str:
        with self._cond:
            return "\n".join(self.lines)

    def close(self, timeout: float = 5) -> None:
        """Once the child has ended: waits for the last lines and closes the stream (left open
        if something still holds the pipe, as the thread still reads it)."""
        self._thread.join(timeout)
        if not self._thread.is_alive():
            self._stream.close()


def first_line(stream, timeout: float) -> Optional[str]:
    """The first line a child writes (without its line end); None when the pipe ends or timeout
    passes first. The rest stays in the stream."""
    reader = LineReader(stream, limit=1)
    i = reader.wait_for(lambda line: True, timeout)
    return None if i is None else reader.lines[i]


def _alive(pid: int) -> bool:
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(b")") + 2:][:1] != b"Z"


def _stop_process(proc: subprocess.Popen, timeout: float = 10) -> Optional[int]:
    """SIGTERM, then SIGKILL once timeout has passed; returns the exit status."""
    if proc.poll() is None:
        try:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
    return proc.returncode


def _stop_pids(pids: Sequence[int], timeout: float = 10) -> None:
    for sig in (signal.SIGTERM, signal.SIGKILL):
        live = [p for p in pids if _alive(p)]
        for pid in live:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + timeout
        while any(_alive(p) for p in live) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not any(_alive(p) for p in live):
            return


def list_namespaces(prefix: str = "") -> List[str]:
    """The network namespaces whose names start with prefix."""
    out = _run([IP, "netns", "list"]).stdout
    return [n for n in (line.split()[0] for line in out.splitlines() if line.strip())
            if n.startswith(prefix)]


def remove_namespace(name: str) -> bool:
    """Ends every process in the namespace (by pid), then deletes it. False when it is gone
    already: another cleanup (another test run's, say) got there first."""
    pids = _run([IP, "netns", "pids", name], check=False).stdout.split()
    _stop_pids([int(p) for p in pids if p.isdigit() and int(p) != os.getpid()])
    try:
        _run([IP, "netns", "del", name])
    except SiteError:
        if name in list_namespaces(name):
            raise
        return False
    return True


def cleanup(prefix: str) -> List[str]:
    """Removes the namespaces whose names start with prefix; returns the names of those it
    removed itself."""
    if not prefix:
        raise SiteError("cleanup needs a non-empty prefix")
    return [name for name in list_namespaces(prefix) if remove_namespace(name)]


# Names that carry the pid of the lab process that made them: namespaces "tvs<pid>-..." and
# work folders "tovra-site-<pid>-..." (a site) and "tovra-e2e-<pid>-..." (lab_connection).
WORK_PREFIXES = ("tovra-site-", "tovra-e2e-")


def _owner_pid(name: str, prefixes: Sequence[str]) -> Optional[int]:
    for prefix in prefixes:
        if name.startswith(prefix):
            digits = name[len(prefix):].split("-", 1)[0]
            if digits.isdigit():
                return int(digits)
    return None


def cleanup_stale(tmpdir: Optional[str] = None) -> List[str]:
    """Removes what lab processes that no longer run have left: their namespaces (with every
    process in them, OpenVPN and the launcher included, and so the launcher's mounts) and their
    work folders in tmpdir (default: the temporary folder). Returns what it removed itself (not
    what another cleanup removed meanwhile)."""
    removed = []
    for name in list_namespaces():
        pid = _owner_pid(name, ("tvs",))
        if pid is not None and not _alive(pid) and remove_namespace(name):
            removed.append(name)
    folder = tmpdir or tempfile.gettempdir()
    for name in sorted(os.listdir(folder)):
        pid = _owner_pid(name, WORK_PREFIXES)
        path = os.path.join(folder, name)
        if pid is not None and not _alive(pid) and os.path.isdir(path):
            shutil.rmtree(path, ignore_errors=True)
            removed.append(path)
    return removed


_live_sites: List["Site"] = []
_site_counter = 0


@atexit.register
def _stop_live_sites() -> None:
    for site in list(_live_sites):
        try:
            site.stop()
        except Exception as e:  # noqa: BLE001 - keep tearing down the others
            print("site teardown: %s" % e, file=sys.stderr)


# ---------------------------------------------------------------------------------------------
# plain openvpn client


def start_fake_box(site: "Site", ns: str, address: str, *, port: int = BOX_PORT,
                   users: Sequence["tuple[str, str]"] = (), company: Optional[str] = None,
                   site_name: Optional[str] = None, box_id: Optional[str] = None,
                   log: Optional[str] = None, messages: Sequence["tuple[str, str]"] = (),
                   broker_ports: Optional["tuple[int, int]"] = None,
                   extra: Sequence[str] = ()) -> "tuple[subprocess.Popen, str]":
    """Starts fake_box.py in the namespace (role or name) on address:port with the site's PKI
    and waits until it serves; users are (login ID, password) pairs, messages the (key, value)
    lines of the server's message; extra: further fake_box.py switches. The process is tracked
    by the site (stopped with it); its stdout stays open.

    After each connection the box names the brokers for the next one, and the client keeps them
    in place of its definition's: like a real box, it names the site's broker host (both
    addresses), at broker_ports (TCP, UDP test) when given, else at fake_box.py's own ports."""
    argv = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_box.py"),
            "--host", address, "--port", str(port), "--pki", site.pki.dir]
    argv += [a for login, password in users for a in ("--user", "%s=%s" % (login, password))]
    for switch, value in (("--company", company), ("--site", site_name), ("--box-id", box_id),
                          ("--log", log)):
        if value is not None:
            argv += [switch, value]
    argv += [a for key, value in messages for a in ("--message", "%s=%s" % (key, value))]
    aaa = [("Address", site.broker_addr), ("Address2", site.broker_addr)]
    if broker_ports is not None:
        aaa += [("Port", str(broker_ports[0])), ("UDPTestPort", str(broker_ports[1]))]
    argv += [a for key, value in aaa for a in ("--aaa", "%s=%s" % (key, value))]
    return site.spawn_ready(ns, [*argv, *extra])


class PlainClient:
    """A plain openvpn client process in the pc namespace; its output is collected line by line."""

    def __init__(self, site: "Site", argv: List[str], cred_path: str,
                 host_route: Optional[str]) -> None:
        self.site = site
        self.argv = argv
        self._cred_path = cred_path
        self._host_route = host_route
        self.started = time.monotonic()
        self.proc = site.ns_exec("pc", argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL)
        self._out = LineReader(self.proc.stdout)
        self.lines = self._out.lines

    def wait_for(self, *texts: str, timeout: float = 30) -> str:
        """First line (from the start) holding one of the texts; SiteError when the client ends
        or the time passes first."""
        i = self._out.wait_for(lambda line: any(t in line for t in texts), timeout)
        if i is None:
            why = "ended" if self._out.ended else "timed out"
            raise SiteError("openvpn client %s before %r; output:\n%s"
                            % (why, texts, "\n".join(self.lines[-40:])))
        return self.lines[i]

    def wait_exit(self, timeout: float = 30) -> int:
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired as e:
            raise SiteError("openvpn client still running after %ss" % timeout) from e
        self._finish()
        return rc

    def stop(self, timeout: float = 30) -> Optional[int]:
        """SIGTERM (SIGKILL only if it does not end within timeout); returns the exit status."""
        rc = _stop_process(self.proc, timeout)
        self._finish()
        return rc

    def output(self) -> str:
        return self._out.text()

    def _finish(self) -> None:
        self._out.close()
        if self._host_route:
            self.site.ns_run("pc", [IP, "route", "del", self._host_route], check=False)
            self._host_route = None
        if os.path.exists(self._cred_path):
            os.remove(self._cred_path)
        if self in self.site._clients:
            self.site._clients.remove(self)


def time_plain_connect(site: "Site", bundle: str, *, timeout: float = 60, **client_kw) -> float:
    """Seconds from starting a plain openvpn client to its "Initialization Sequence Completed"
    (the client is stopped afterwards). SiteError when it does not get there."""
    client = site.plain_client(bundle, **client_kw)
    try:
        client.wait_for(COMPLETED, timeout=timeout)
        return time.monotonic() - client.started
    finally:
        client.stop()


# ---------------------------------------------------------------------------------------------
# the site


class Site(lab_interrupt.Startable):
    """The namespaces, the certificates and the OpenVPN server of one test run."""

    def __init__(self, tmpdir: Optional[str] = None, *, user: str = "labuser",
                 password: str = "labpass", proto: str = "udp", port: int = 1194,
                 pki: Union[None, str, dm.Pki] = None, start_server: bool = True,
                 prefix: Optional[str] = None, bits: int = 2048, auth_delay: float = 0.0) -> None:
        global _site_counter
        if proto not in ("udp", "tcp"):
            raise SiteError("proto must be udp or tcp")
        if not 1 <= port <= 65535:
            raise SiteError("port must be 1-65535")
        if prefix is None:
            prefix = "tvs%d-%d-" % (os.getpid(), _site_counter)
            _site_counter += 1
        self.prefix = prefix
        self.tmpdir = tmpdir
        self.user, self.password = user, password
        if auth_delay < 0:
            raise SiteError("auth_delay must not be negative")
        self.auth_delay = auth_delay
        self.proto, self.server_port = proto, port
        self.bits = bits
        self._pki_arg = pki
        self._start_server = start_server
        self.server_addr = OFFICE_ADDR
        self.tunnel_server_addr = self.box_addr = TUNNEL_SERVER
        self.tunnel_network, self.tunnel_netmask = TUNNEL_NETWORK, TUNNEL_NETMASK
        self.lan_box_addr, self.lan_network, self.lan_netmask = LAN_BOX, LAN_NETWORK, LAN_NETMASK
        self.box_port = BOX_PORT
        self.broker_addr = BROKER_ADDR
        self.pc_addr, self.pc_gateway = PC_ADDR, PC_GATEWAY
        self.workdir = ""
        self.pki: Optional[dm.Pki] = None
        self.ca_chain = self.server_log = self.auth_log = ""
        self._owner = True
        self._made_namespaces: List[str] = []
        self._prefix_claimed = False  # the prefix was free: every namespace with it is ours
        self._procs: List[subprocess.Popen] = []
        self._clients: List[PlainClient] = []
        self._server: Optional[subprocess.Popen] = None
        self._cred_counter = 0
        self._stopped = True

    # -- names ------------------------------------------------------------------------------

    def ns(self, role_or_name: str) -> str:
        return self.prefix + role_or_name if role_or_name in ROLES else role_or_name

    pc_ns = property(lambda self: self.ns("pc"))
    wan_ns = property(lambda self: self.ns("wan"))
    office_ns = property(lambda self: self.ns("office"))
    broker_ns = property(lambda self: self.ns("broker"))

    # -- life -------------------------------------------------------------------------------

    def start(self) -> "Site":
        if os.geteuid() != 0:
            raise SiteError("the test site needs root")
        if not self._stopped or self.workdir:
            raise SiteError("a site starts once")
        self._stopped = False
        _live_sites.append(self)
        with self.stopped_on_failure():
            with lab_interrupt.protected():
                self.workdir = tempfile.mkdtemp(prefix="%s%d-" % (WORK_PREFIXES[0], os.getpid()),
                                                dir=self.tmpdir)
            os.chmod(self.workdir, 0o755)
            self._build_network()
            self._build_certificates()
            if self._start_server:
                self.start_openvpn_server()
        return self

    def stop(self) -> None:
        """Stops every process, removes the namespaces and the work folder. Safe to repeat; an
        interrupt waits until it is done."""
        with lab_interrupt.protected():
            self._stop()

    def _stop(self) -> None:
        if self._stopped:
            return
        self._stopped = True
        errors = []
        for client in list(self._clients):
            try:
                client.stop(10)
            except Exception as e:  # noqa: BLE001
                errors.append(e)
        for proc in reversed(self._procs):
            try:
                _stop_process(proc)
            except Exception as e:  # noqa: BLE001
                errors.append(e)
        self._procs.clear()
        self._server = None
        if self._owner:
            # Also one that `ip netns add` made just as an interrupt came, before it was noted.
            names = list(reversed(self._made_namespaces))
            if self._prefix_claimed:
                try:
                    names += [n for n in list_namespaces(self.prefix) if n not in names]
                except Exception as e:  # noqa: BLE001
                    errors.append(e)
            for name in names:
                try:
                    remove_namespace(name)
                except Exception as e:  # noqa: BLE001
                    errors.append(e)
            self._made_namespaces.clear()
            if self.workdir:
                shutil.rmtree(self.workdir, ignore_errors=True)
        if self in _live_sites:
            _live_sites.remove(self)
        if errors:
            raise SiteError("teardown: %s" % "; ".join(str(e) for e in errors))

    # -- running things in namespaces -------------------------------------------------------

    def ns_exec(self, ns: str, argv: Sequence[str], track: bool = True,
                **popen_kw) -> subprocess.Popen:
        """Starts argv in the namespace (role or full name) through `ip netns exec`."""
        popen_kw.setdefault("start_new_session", True)
        head: List[str] = []
        if threading.current_thread() is threading.main_thread():
            # SIGTERM if the test process dies without its teardown (the death signal follows
            # the thread that forks, so only for the main thread).
            head = [SETPRIV, "--pdeathsig", "TERM", "--"]
        with lab_interrupt.protected():
            proc = subprocess.Popen([*head, IP, "netns", "exec", self.ns(ns), *argv], **popen_kw)
            if track:
                self._procs.append(proc)
        return proc

    def spawn_ready(self, ns: str, argv: Sequence[str], timeout: float = 120,
                    **popen_kw) -> "tuple[subprocess.Popen, str]":
        """Starts a peer that prints one line once it serves (e.g. fake_box.py, fake_broker.py);
        returns the process (tracked, stdout still open) and that line."""
        proc = self.ns_exec(ns, argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            text=True, **popen_kw)
        assert proc.stdout is not None
        line = first_line(proc.stdout, timeout)
        if line is None:
            _stop_process(proc)
            raise SiteError("%s printed nothing within %ss (exit status %s)"
                            % (" ".join(argv), timeout, proc.returncode))
        return proc, line

    def ns_run(self, ns: str, argv: Sequence[str], check: bool = True, timeout: float = 30,
               **kw) -> subprocess.CompletedProcess:
        return _run([IP, "netns", "exec", self.ns(ns), *argv], check=check, timeout=timeout, **kw)

    def _ip(self, ns: str, *args: str) -> None:
        _run([IP, "-n", self.ns(ns), *args])

    # -- network ----------------------------------------------------------------------------

    def _build_network(self) -> None:
        taken = list_namespaces(self.prefix)
        if taken:
            raise SiteError("namespaces %s exist already (run cleanup --prefix %s)"
                            % (", ".join(taken), self.prefix))
        self._prefix_claimed = True
        for role in ROLES:
            with lab_interrupt.protected():
                _run([IP, "netns", "add", self.ns(role)])
                self._made_namespaces.append(self.ns(role))
            self._ip(role, "link", "set", "lo", "up")
        # (near end, near address, far namespace, far end, far address)
        links = (("pc", "pc0", PC_ADDR, "wan", "pc0", PC_GATEWAY),
                 ("office", "wan0", OFFICE_ADDR, "wan", "office0", OFFICE_GATEWAY),
                 ("broker", "wan0", BROKER_ADDR, "wan", "broker0", BROKER_GATEWAY))
        for ns, dev, addr, far_ns, far_dev, far_addr in links:
            self._ip(ns, "link", "add", dev, "type", "veth", "peer", "name", far_dev,
                     "netns", self.ns(far_ns))
            for n, d, a in ((ns, dev, addr), (far_ns, far_dev, far_addr)):
                self._ip(n, "addr", "add", a + "/24", "dev", d)
                self._ip(n, "link", "set", d, "up")
            self._ip(ns, "route", "add", "default", "via", far_addr)
        # The office LAN: a veth pair inside office (no dummy driver in every kernel).
        self._ip("office", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1")
        self._ip("office", "addr", "add", LAN_BOX + "/24", "dev", "lan0")
        for dev in ("lan1", "lan0"):
            self._ip("office", "link", "set", dev, "up")
        for role in ROLES:
            settings = ["net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0"]
            if role == "wan":
                settings.append("net.ipv4.ip_forward=1")
            self.ns_run(role, ["sysctl", "-q", "-w", *settings])

    # -- certificates -----------------------------------------------------------------------

    def _build_certificates(self) -> None:
        if self._pki_arg is None:
            self.pki = dm.make_pki(os.path.join(self.workdir, "pki"), bits=self.bits)
        else:
            self.pki = dm.load_pki(self._pki_arg)
        self.ca_chain = os.path.join(self.workdir, "ca-chain.pem")
        ca_cert = self.pki.ca_cert()
        with open(self.ca_chain, "wb") as out:
            for path in (self.pki.root_cert, ca_cert):
                with open(path, "rb") as f:
                    out.write(f.read())
        self.server_key = os.path.join(self.workdir, "server.key")
        self.server_cert = os.path.join(self.workdir, "server.pem")
        dm.make_key(self.server_key, self.bits)
        self._issue(self.server_key, "/O=Lab Customer Co./CN=lab-vpn-server", _SERVER_EXT,
                    self.server_cert)
        with open(self.server_cert, "ab") as out, open(ca_cert, "rb") as f:
            out.write(f.read())  # the chain up to the customer CA

    def _issue(self, key: str, subject: str, ext: str, out: str) -> None:
        """Certificate for key, issued by the customer CA with the openssl CLI."""
        with tempfile.TemporaryDirectory(prefix="site-", dir=self.workdir) as tmp:
            cnf = os.path.join(tmp, "req.cnf")
            with open(cnf, "w") as f:
                f.write("[req]\ndistinguished_name = dn\n[dn]\n" + ext)
            csr = os.path.join(tmp, "req.csr")
            dm.openssl("req", "-new", "-key", key, "-subj", subject, "-config", cnf, "-out", csr)
            dm.openssl("x509", "-req", "-in", csr, "-CA", self.pki.ca_cert(),
                       "-CAkey", self.pki.ca_key, "-set_serial", "0x%x" % secrets.randbits(63),
                       "-days", "30", "-sha256", "-extfile", cnf, "-extensions", "ext",
                       "-out", out)

    def make_client_bundle(self, path: str, *, cert: Union[None, str, bytes] = None,
                           key: Optional[str] = None, cn: str = "lab-plain-client") -> str:
        """PKCS#12 (empty password, legacy algorithms) of a client certificate + key with the
        customer CA and the root, as the engine builds it. Without cert and key a new pair."""
        with tempfile.TemporaryDirectory(prefix="site-", dir=self.workdir) as tmp:
            if cert is None:
                key = key or dm.make_key(os.path.join(tmp, "client.key"), self.bits)
                cert = os.path.join(tmp, "client.pem")
                self._issue(key, "/O=Lab Customer Co./CN=" + cn, _CLIENT_EXT, cert)
            elif isinstance(cert, bytes):
                der = os.path.join(tmp, "client.der")
                with open(der, "wb") as f:
                    f.write(cert)
                cert = os.path.join(tmp, "client.pem")
                dm.openssl("x509", "-inform", "DER", "-in", der, "-out", cert)
            if key is None:
                raise SiteError("a client certificate needs its key")
            chain = os.path.join(tmp, "chain.pem")
            with open(chain, "wb") as out:
                for p in (self.pki.ca_cert(), self.pki.root_cert):
                    with open(p, "rb") as f:
                        out.write(f.read())
            dm.openssl("pkcs12", "-export", "-legacy", "-in", cert, "-inkey", key,
                       "-certfile", chain, "-passout", "pass:", "-out", path)
        os.chmod(path, 0o600)
        return path

    # -- OpenVPN server ---------------------------------------------------------------------

    def set_credentials(self, user: str, password: str) -> None:
        """The one user and password the server accepts from now on."""
        self.user, self.password = user, password
        cfg = os.path.join(self.workdir, "auth.json")
        tmp = cfg + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"user": user, "password": password, "log": self.auth_log,
                       "delay": self.auth_delay}, f)
        os.chmod(tmp, 0o600)
        os.replace(tmp, cfg)

    def set_auth_delay(self, seconds: float) -> None:
        """The extra time the server takes for each credential check from now on."""
        if seconds < 0:
            raise SiteError("auth_delay must not be negative")
        self.auth_delay = seconds
        self.set_credentials(self.user, self.password)

    def auth_attempts(self) -> List[Dict[str, object]]:
        if not os.path.exists(self.auth_log):
            return []
        with open(self.auth_log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def start_openvpn_server(self, timeout: float = 120) -> None:
        if self._server is not None and self._server.poll() is None:
            return
        self.server_log = os.path.join(self.workdir, "server.log")
        self.auth_log = os.path.join(self.workdir, "auth.log")
        self.set_credentials(self.user, self.password)
        script = os.path.join(self.workdir, "verify.py")
        with open(script, "w", encoding="utf-8") as f:
            f.write(_VERIFY_SCRIPT)
        argv = [OPENVPN, "--dev", "tap0", "--server", TUNNEL_NETWORK, TUNNEL_NETMASK,
                "--proto", "udp" if self.proto == "udp" else "tcp-server",
                "--local", OFFICE_ADDR, "--lport", str(self.server_port),
                "--ca", self.ca_chain, "--cert", self.server_cert, "--key", self.server_key,
                "--dh", "none", "--verify-client-cert", "require",
                "--script-security", "2",
                "--auth-user-pass-verify", "%s %s %s" % (sys.executable, script,
                                                         os.path.join(self.workdir, "auth.json")),
                "via-file", "--tmp-dir", self.workdir,
                "--data-ciphers", DATA_CIPHERS,
                "--push", "route %s %s" % (LAN_NETWORK, LAN_NETMASK),
                "--duplicate-cn", "--keepalive", "10", "60",
                "--log", self.server_log, "--verb", "3"]
        self._server = self.ns_exec("office", argv, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while True:
            text = self._read_log()
            if COMPLETED in text:
                return
            if self._server.poll() is not None or time.monotonic() > deadline:
                self.stop_openvpn_server()
                raise SiteError("openvpn server did not come up; its log:\n" + text[-4000:])
            time.sleep(0.05)

    def _read_log(self) -> str:
        try:
            with open(self.server_log, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def stop_openvpn_server(self) -> None:
        if self._server is not None:
            _stop_process(self._server)
            if self._server in self._procs:
                self._procs.remove(self._server)
            self._server = None

    # -- plain client -----------------------------------------------------------------------

    def plain_client(self, bundle: str, *, user: Optional[str] = None,
                     password: Optional[str] = None, redirect: bool = False,
                     extra_args: Sequence[str] = ()) -> PlainClient:
        """Starts a plain openvpn client in pc with the launcher's fixed options (credentials
        from a 0600 file instead of a FIFO)."""
        self._cred_counter += 1
        cred = os.path.join(self.workdir, "cred-%d-%d" % (os.getpid(), self._cred_counter))
        fd = os.open(cred, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write("%s\n%s\n" % (self.user if user is None else user,
                                  self.password if password is None else password))
        argv = [OPENVPN, "--dev", "tap", "--tls-client", "--pull", "--remap-usr1", "SIGTERM",
                "--verb", "3", "--auth-user-pass", cred, "--auth-nocache", "--pkcs12", bundle]
        if self.proto == "udp":
            argv += ["--proto", "udp", "--explicit-exit-notify", "1"]
        else:
            argv += ["--proto", "tcp-client", "--connect-retry-max", "0"]
        argv += ["--remote", self.server_addr, "--rport", str(self.server_port),
                 "--providers", "legacy", "default"]
        host_route = None
        if redirect:
            host_route = self.server_addr + "/32"
            self.ns_run("pc", [IP, "route", "add", host_route, "via", self.pc_gateway])
            argv += ["--route-gateway", self.tunnel_server_addr, "--redirect-gateway", "local",
                     "--route", "0.0.0.0", "0.0.0.0"]
        argv += list(extra_args)
        try:
            client = PlainClient(self, argv, cred, host_route)
        except BaseException:
            os.remove(cred)
            if host_route:
                self.ns_run("pc", [IP, "route", "del", host_route], check=False)
            raise
        self._clients.append(client)
        return client

    # -- description ------------------------------------------------------------------------

    def describe(self) -> Dict[str, object]:
        return {
            "prefix": self.prefix,
            "namespaces": {role: self.ns(role) for role in ROLES},
            "pc_addr": self.pc_addr, "pc_gateway": self.pc_gateway,
            "server_addr": self.server_addr, "server_port": self.server_port,
            "proto": self.proto,
            "tunnel_server_addr": self.tunnel_server_addr,
            "tunnel_network": self.tunnel_network, "tunnel_netmask": self.tunnel_netmask,
            "box_addr": self.box_addr, "box_port": self.box_port,
            "lan_box_addr": self.lan_box_addr, "lan_network": self.lan_network,
            "lan_netmask": self.lan_netmask,
            "broker_addr": self.broker_addr,
            "user": self.user, "password": self.password,
            "workdir": self.workdir, "pki_dir": self.pki.dir if self.pki else None,
            "ca_chain": self.ca_chain, "server_log": self.server_log,
            "auth_log": self.auth_log,
            "server_running": self._server is not None and self._server.poll() is None,
        }

    @classmethod
    def attach(cls, desc: Dict[str, object]) -> "Site":
        """A view of a site that another process runs (from its description): plain clients
        and commands only; stop() ends what this view started and leaves the site up."""
        site = cls(prefix=str(desc["prefix"]), user=str(desc["user"]),
                   password=str(desc["password"]), proto=str(desc["proto"]),
                   port=int(desc["server_port"]))  # type: ignore[arg-type]
        site._owner = False
        site._stopped = False
        site.workdir = str(desc["workdir"])
        site.pki = dm.load_pki(str(desc["pki_dir"]))
        site.ca_chain = str(desc["ca_chain"])
        site.server_log, site.auth_log = str(desc["server_log"]), str(desc["auth_log"])
        _live_sites.append(site)
        return site


# ---------------------------------------------------------------------------------------------
# command line


def _load_desc(directory: str) -> Dict[str, object]:
    path = os.path.join(directory, "site.json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except OSError as e:
        raise SiteError("%s: no running site (%s)" % (path, e.strerror)) from e


def _cmd_up(args: argparse.Namespace) -> int:
    # SIGTERM (`down`), SIGINT and SIGHUP end it: see lab_interrupt (installed by main).
    os.makedirs(args.dir, exist_ok=True)
    desc_path = os.path.join(args.dir, "site.json")
    bundle = os.path.join(args.dir, "client.p12")
    site = Site(args.dir, user=args.user, password=args.password, proto=args.proto,
                port=args.port, pki=args.pki, start_server=not args.no_server,
                prefix=args.prefix, auth_delay=args.auth_delay)
    try:
        with site:
            site.make_client_bundle(bundle)
            desc = site.describe()
            desc.update(pid=os.getpid(), client_bundle=os.path.abspath(bundle))
            with open(desc_path + ".tmp", "w", encoding="utf-8") as f:
                json.dump(desc, f, indent=1)
            os.replace(desc_path + ".tmp", desc_path)
            print(json.dumps(desc), flush=True)
            while True:
                signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        for path in (desc_path, bundle):
            if os.path.exists(path):
                os.remove(path)
    return 0


def _cmd_down(args: argparse.Namespace) -> int:
    pid = int(_load_desc(args.dir)["pid"])  # type: ignore[arg-type]
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return 0
    deadline = time.monotonic() + 60
    while _alive(pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    if _alive(pid):
        raise SiteError("site process %d did not end" % pid)
    return 0


def _cmd_time_plain(args: argparse.Namespace) -> int:
    desc = _load_desc(args.dir)
    site = Site.attach(desc)
    try:
        seconds = time_plain_connect(site, args.bundle or str(desc["client_bundle"]),
                                     redirect=args.redirect)
    finally:
        site.stop()
    print(json.dumps({"seconds": seconds}), flush=True)
    return 0


def _cmd_cleanup(args: argparse.Namespace) -> int:
    for name in cleanup(args.prefix) if args.prefix else cleanup_stale():
        print("removed %s" % name)
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    p = argparse.ArgumentParser(description="Test site in network namespaces.")
    sub = p.add_subparsers(dest="command", required=True)
    u = sub.add_parser("up", help="bring the site up and keep it up")
    u.add_argument("--dir", required=True)
    u.add_argument("--user", default="labuser")
    u.add_argument("--password", default="labpass")
    u.add_argument("--proto", choices=("udp", "tcp"), default="udp")
    u.add_argument("--port", type=int, default=1194)
    u.add_argument("--pki", help="use this definition_maker PKI instead of a new one")
    u.add_argument("--no-server", action="store_true")
    u.add_argument("--prefix")
    u.add_argument("--auth-delay", type=float, default=0.0,
                   help="seconds the server takes more to check credentials (default 0)")
    d = sub.add_parser("down", help="stop the site of `up --dir D`")
    d.add_argument("--dir", required=True)
    t = sub.add_parser("time-plain", help="time a plain openvpn client against a running site")
    t.add_argument("--dir", required=True)
    t.add_argument("--redirect", action="store_true")
    t.add_argument("--bundle")
    c = sub.add_parser("cleanup", help="remove what killed lab runs left (namespaces, work "
                                        "folders), or the namespaces of one prefix")
    c.add_argument("--prefix", help="remove the namespaces whose names start with this, "
                                    "whether their run still goes on or not")
    args = p.parse_args(argv)
    lab_interrupt.install()
    try:
        return {"up": _cmd_up, "down": _cmd_down, "time-plain": _cmd_time_plain,
                "cleanup": _cmd_cleanup}[args.command](args)
    except KeyboardInterrupt:
        return 130
    except (SiteError, dm.MakerError) as e:
        if lab_interrupt.interrupted():
            return 130  # a command of ours that the Ctrl-C ended as well
        print("site: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(lab_interrupt.run(main))
