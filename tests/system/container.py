#!/usr/bin/env python3
"""A Debian 12 machine with a real systemd as PID 1, in a container (systemd-nspawn), for tests
of the package as it is installed, booted and removed. Needs root, systemd-nspawn
(systemd-container), mmdebstrap and a cgroup v2 hierarchy where a cgroup can be made.

  why = cannot_run()                        -> None, or the reason this machine cannot
  root = rootfs(packages, log_path)         -> the cached root file system with these packages
  with Container(root, netns=NAME) as c:    boots it on an overlay of its own (the cache stays
      c.run(argv, check=True, ...)          clean) in network namespace NAME
      c.popen(argv, ...)                    a process in the container's namespaces (tracked)
      c.path("etc", "x")                    the container's file seen from here
      c.wait_running(); c.restart(between=callable)
  leftovers(container) -> what a container left on the host (processes, mounts, cgroups)
  cleanup_stale() -> removes what killed runs left

Command line: `container.py cleanup` removes what killed runs left (each run also does so when
it starts): their containers' processes and cgroups, overlay mounts and run folders.

The root file systems live in CACHE, one folder per package list ("rootfs-<hash>"), made in a
temporary folder and renamed when complete, so a killed build is never reused.
"""

import fcntl
import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
import sys
import time
from typing import Callable, List, Optional, Sequence

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lab"))
import lab_interrupt  # noqa: E402
import lab_site  # noqa: E402

CACHE = os.environ.get("TOVRA_SYSTEST_CACHE", "/var/cache/tovra-access-systest")
SUITE = "bookworm"
# Part of the cache key: a change here makes a new root file system.
MMDEBSTRAP_ARGS = ["--variant=apt", "--dpkgopt=force-unsafe-io"]
BASE_PACKAGES = ["systemd", "systemd-sysv", "dbus", "systemd-resolved", "iproute2",
                 "iputils-ping", "openvpn", "util-linux"]
NAME_PREFIX = "tovra-systest-"
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


class ContainerError(Exception):
    pass


_run = lab_site._run      # raises lab_site.SiteError
_alive = lab_site._alive


def cgroup2_root() -> Optional[str]:
    """Where the cgroup v2 hierarchy is mounted: /sys/fs/cgroup (unified), or
    /sys/fs/cgroup/unified (hybrid)."""
    with open("/proc/self/mounts") as f:
        mounts = [line.split() for line in f]
    for want in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
        if any(m[1] == want and m[2] == "cgroup2" for m in mounts):
            return want
    return None


def cannot_run() -> Optional[str]:
    """Why this machine cannot boot a container, or None."""
    if os.geteuid() != 0:
        return "needs root"
    for tool, package in (("systemd-nspawn", "systemd-container"), ("mmdebstrap", "mmdebstrap"),
                          ("nsenter", "util-linux")):
        if shutil.which(tool) is None:
            return "%s is missing (package %s; scripts/setup-debian.sh installs it)" % (tool, package)
    root = cgroup2_root()
    if root is None:
        return "no cgroup v2 hierarchy is mounted"
    probe = os.path.join(root, "%sprobe-%d" % (NAME_PREFIX, os.getpid()))
    try:
        os.mkdir(probe)
        os.rmdir(probe)
    except OSError as e:
        return "cannot make a cgroup in %s (%s)" % (root, e.strerror)
    return None


# ---------------------------------------------------------------------------------------------
# root file system


def rootfs(packages: Sequence[str], log_path: str) -> str:
    """The root file system with BASE_PACKAGES and packages, made once and kept in CACHE;
    mmdebstrap's output goes to log_path when it is made."""
    wanted = sorted(set(BASE_PACKAGES) | set(packages))
    key = hashlib.sha256("\n".join([SUITE, *MMDEBSTRAP_ARGS, *wanted]).encode()).hexdigest()[:16]
    final = os.path.join(CACHE, "rootfs-" + key)
    os.makedirs(CACHE, exist_ok=True)
    with open(os.path.join(CACHE, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # another run making the same one: wait for it
        if os.path.isdir(final):
            return final
        _remove_stale_builds()
        tmp = tempfile.mkdtemp(prefix="build-%d-" % os.getpid(), dir=CACHE)
        try:
            target = os.path.join(tmp, "root")
            # It ends with us (SIGTERM: it takes down its mounts), never building on unseen.
            with open(log_path, "wb") as log:
                made = subprocess.run(["setpriv", "--pdeathsig", "TERM", "--", "mmdebstrap",
                                       *MMDEBSTRAP_ARGS, "--include=" + ",".join(wanted), SUITE,
                                       target], stdout=log, stderr=log, timeout=1200)
            if made.returncode != 0:
                raise ContainerError("mmdebstrap failed (%d); its output: %s"
                                     % (made.returncode, log_path))
            os.rename(target, final)
        finally:
            _remove_tree(tmp)
    return final


def _remove_stale_builds() -> None:
    for name in os.listdir(CACHE):
        parts = name.split("-")
        if name.startswith("build-") and parts[1].isdigit() and not _alive(int(parts[1])):
            _remove_tree(os.path.join(CACHE, name))


def _remove_tree(path: str) -> None:
    """Removes a folder that a killed mmdebstrap may have left with /proc, /sys or /dev of its
    chroot still mounted: never delete through a mount."""
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4] for line in f]
    for point in sorted((p for p in points if p.startswith(path + "/")), key=len, reverse=True):
        _run(["umount", "--lazy", point], check=False)
    with open("/proc/self/mountinfo") as f:
        if any(line.split()[4].startswith(path + "/") for line in f):
            raise ContainerError("%s still holds mounts: not removed" % path)
    shutil.rmtree(path, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# the container


class Container(lab_interrupt.Startable):
    """One container; its owner calls stop() on every path out (also at exit after a signal)."""

    _count = 0

    def __init__(self, root: str, *, netns: str, console_log: str) -> None:
        self.lower = root
        self.netns = netns
        self.console_log = console_log
        Container._count += 1
        self.name = "%s%d-%d" % (NAME_PREFIX, os.getpid(), Container._count)
        self.cgroup = os.path.join(cgroup2_root() or "/sys/fs/cgroup", self.name)
        self.rundir = ""
        self.merged = ""
        self.nspawn: Optional[subprocess.Popen] = None
        self.pid1 = 0
        self._procs: List[subprocess.Popen] = []
        self._started = False

    # -- life -------------------------------------------------------------------------------

    def start(self, timeout: float = 120) -> "Container":
        self._started = True
        with self.stopped_on_failure():
            os.makedirs(os.path.join(CACHE, "runs"), exist_ok=True)
            self.rundir = tempfile.mkdtemp(prefix="%d-" % os.getpid(), dir=os.path.join(CACHE, "runs"))
            for d in ("upper", "work", "root"):
                os.mkdir(os.path.join(self.rundir, d))
            self.merged = os.path.join(self.rundir, "root")
            open(self.console_log, "wb").close()  # this run's boots only
            _run(["mount", "-t", "overlay", "overlay", "-o",
                  "lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (self.lower, self.rundir,
                                                                     self.rundir), self.merged])
            os.mkdir(self.cgroup)
            self.boot(timeout)
        return self

    def boot(self, timeout: float = 120) -> None:
        """Starts systemd in the container and waits until it has started everything."""
        log = open(self.console_log, "ab")
        argv = ["systemd-nspawn", "-D", self.merged, "-b", "--machine=" + self.name,
                "--register=no", "--keep-unit", "--console=read-only", "--resolv-conf=off",
                "--network-namespace-path=/run/netns/" + self.netns,
                # nspawn grants it only with a network of its own making; a real machine's
                # root has it.
                "--capability=CAP_NET_ADMIN"]
        # The cgroup of its own before exec: with --keep-unit nspawn puts its payload and
        # supervisor cgroups under the one it starts in.
        script = 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"'
        env = dict(os.environ, SYSTEMD_NSPAWN_UNIFIED_HIERARCHY="1")
        try:
            self.nspawn = subprocess.Popen(["sh", "-c", script, "sh", self.cgroup, *argv],
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                           env=env, start_new_session=True)
        finally:
            log.close()
        self.pid1 = 0
        deadline = time.monotonic() + timeout
        while not self.pid1:
            if self.nspawn.poll() is not None or time.monotonic() > deadline:
                raise ContainerError("the container did not start:\n" + self.console())
            self.pid1 = self._find_pid1()
            time.sleep(0.05)
        self.wait_running(deadline - time.monotonic())

    def _find_pid1(self) -> int:
        pids = []
        for where in (("payload", "init.scope"), ("payload",)):
            try:
                with open(os.path.join(self.cgroup, *where, "cgroup.procs")) as f:
                    pids += [int(p) for p in f.read().split()]
            except (OSError, ValueError):
                pass
        for pid in pids:
            try:
                with open("/proc/%d/status" % pid) as f:
                    nspid = next(l for l in f if l.startswith("NSpid:")).split()
            except (OSError, StopIteration):
                continue
            if nspid[-1] == "1":
                return pid
        return 0

    def wait_running(self, timeout: float = 120) -> str:
        """Waits until systemd has finished starting up; its state ("running" or "degraded")."""
        deadline = time.monotonic() + max(timeout, 1)
        while True:
            out = self.run(["systemctl", "is-system-running", "--wait"], check=False,
                           timeout=max(deadline - time.monotonic(), 1))
            state = out.stdout.strip()
            if state in ("running", "degraded"):
                return state
            if time.monotonic() > deadline:
                raise ContainerError("systemd in the container is %r:\n%s" % (state, self.console()))
            time.sleep(0.2)

    def shutdown(self, timeout: float = 90) -> None:
        """A clean power-off: SIGTERM makes nspawn ask systemd to halt."""
        if self.nspawn is None or self.nspawn.poll() is not None:
            return
        self.nspawn.send_signal(signal.SIGTERM)
        try:
            self.nspawn.wait(timeout)
        except subprocess.TimeoutExpired:
            self._kill_all()
        self.pid1 = 0

    def restart(self, between: Optional[Callable[[], None]] = None, timeout: float = 120) -> None:
        """Powers the container off, runs between() (what a power cycle does to the outside
        world) and boots it again on the same overlay."""
        self.shutdown()
        self._stop_procs()
        if between is not None:
            between()
        self.boot(timeout)

    def stop(self) -> None:
        """Takes down everything: the processes, the cgroups, the overlay and its folder."""
        if not self._started:
            return
        self._started = False
        errors = []
        for step in (self._stop_procs, self.shutdown, self._kill_all, self._remove_cgroups,
                     self._remove_overlay):
            try:
                step()
            except Exception as e:  # noqa: BLE001 - every later step must still run
                errors.append(str(e))
        if errors:
            raise ContainerError("teardown: " + "; ".join(errors))

    def _stop_procs(self) -> None:
        for proc in self._procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait(30)
        self._procs.clear()

    def _kill_all(self) -> None:
        kill = os.path.join(self.cgroup, "cgroup.kill")
        if os.path.exists(kill):
            with open(kill, "w") as f:
                f.write("1")
            deadline = time.monotonic() + 30
            while _cgroup_populated(self.cgroup) and time.monotonic() < deadline:
                time.sleep(0.05)
        if self.nspawn is not None and self.nspawn.poll() is None:
            self.nspawn.kill()
        if self.nspawn is not None:
            self.nspawn.wait(30)

    def _remove_cgroups(self) -> None:
        _remove_cgroup_tree(self.name)

    def _remove_overlay(self) -> None:
        if not self.rundir:
            return
        if _is_mounted(self.merged):
            _run(["umount", self.merged])
        shutil.rmtree(self.rundir)
        self.rundir = ""

    # -- inside -----------------------------------------------------------------------------

    def command(self, argv: Sequence[str], env: Sequence[str] = ()) -> List[str]:
        """argv in every namespace of the container, with a clean environment."""
        if not self.pid1:
            raise ContainerError("the container does not run")
        return ["nsenter", "-t", str(self.pid1), "-a", "env", "-i", "PATH=" + PATH,
                "LANG=C.UTF-8", *env, *argv]

    def run(self, argv: Sequence[str], check: bool = True, timeout: float = 120,
            env: Sequence[str] = (), **kw) -> subprocess.CompletedProcess:
        return _run(self.command(argv, env), check=check, timeout=timeout,
                    stdin=kw.pop("stdin", subprocess.DEVNULL), **kw)

    def popen(self, argv: Sequence[str], env: Sequence[str] = (), **kw) -> subprocess.Popen:
        proc = subprocess.Popen(self.command(argv, env), start_new_session=True, **kw)
        self._procs.append(proc)
        return proc

    def path(self, *names: str) -> str:
        return os.path.join(self.merged, *names)

    def console(self) -> str:
        try:
            with open(self.console_log, "rb") as f:
                return f.read()[-6000:].decode("utf-8", "replace")
        except OSError:
            return ""


# ---------------------------------------------------------------------------------------------
# what is left on the host


def _cgroup_populated(path: str) -> bool:
    try:
        with open(os.path.join(path, "cgroup.events")) as f:
            return "populated 1" in f.read()
    except OSError:
        return False


def _cgroup_dirs(name: str) -> List[str]:
    """The container's cgroup in every hierarchy where nspawn made one."""
    out = []
    for base in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd"):
        path = os.path.join(base, name)
        if os.path.isdir(path):
            out.append(path)
    return out


def _remove_cgroup_tree(name: str) -> None:
    for top in _cgroup_dirs(name):
        for dirpath, _dirs, _files in sorted(os.walk(top), key=lambda w: -w[0].count("/")):
            os.rmdir(dirpath)


def _is_mounted(path: str) -> bool:
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def leftovers(container: Container) -> List[str]:
    """What the container left on the host: cgroups, processes, mounts, its folder."""
    found = ["cgroup " + d for d in _cgroup_dirs(container.name)]
    if container.nspawn is not None and container.nspawn.poll() is None:
        found.append("nspawn process %d" % container.nspawn.pid)
    with open("/proc/self/mountinfo") as f:
        found += ["mount " + line.split()[4] for line in f
                  if container.name in line or (container.merged and container.merged in line)]
    if container.merged and os.path.exists(container.merged):
        found.append("folder " + container.merged)
    return found


def cleanup_stale() -> List[str]:
    """Removes what runs that no longer exist left: their cgroups (with any process still in
    them), overlay mounts and run folders."""
    removed = []
    root = cgroup2_root()
    if root:
        for name in os.listdir(root):
            digits = name[len(NAME_PREFIX):].split("-", 1)[0]
            if name.startswith(NAME_PREFIX) and digits.isdigit() and not _alive(int(digits)):
                kill = os.path.join(root, name, "cgroup.kill")
                if os.path.exists(kill):
                    with open(kill, "w") as f:
                        f.write("1")
                    deadline = time.monotonic() + 30
                    while _cgroup_populated(os.path.join(root, name)) and time.monotonic() < deadline:
                        time.sleep(0.05)
                _remove_cgroup_tree(name)
                removed.append("cgroup " + name)
    runs = os.path.join(CACHE, "runs")
    if os.path.isdir(runs):
        for name in os.listdir(runs):
            digits = name.split("-", 1)[0]
            if digits.isdigit() and not _alive(int(digits)):
                path = os.path.join(runs, name)
                if _is_mounted(os.path.join(path, "root")):
                    _run(["umount", os.path.join(path, "root")])
                shutil.rmtree(path, ignore_errors=True)
                removed.append("folder " + path)
    return removed


if __name__ == "__main__":
    if sys.argv[1:] != ["cleanup"]:
        sys.exit("usage: container.py cleanup")
    for what in cleanup_stale():
        print("removed " + what)
