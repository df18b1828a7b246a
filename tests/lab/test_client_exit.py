#!/usr/bin/python3
"""The ordinary exit of the real client program (the menu's 終了) waits for the engine's workers
before its exit handlers run: tovra-duvuva under Xvfb with the real xcb platform, as an ordinary
user, driven by real key presses.

A new PC: the client makes its key and opens the setup wizard; its search for the tovra-box asks
the resolver for a name that a silent DNS server never answers (30 s and more), the wizard is
canceled, so its box client is freed aside while its worker still waits, and the user chooses
終了. The worker cannot end within the 10 s the exit waits, so the exit must say so in the log
and end without its exit handlers, with 0. An exit that does not wait never writes that line.

The client runs in a network namespace of its own whose resolver file names the silent server on
its loopback. Root only; everything made is gone afterwards."""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab_connection as lc  # noqa: E402
import lab_display  # noqa: E402
import lab_site  # noqa: E402

LSAN = "LSAN_OPTIONS=suppressions=" + os.path.join(lc.REPO, "tests", "client", "lsan.supp")
BOX_NAME = "box.tovra.test"
STUCK_LINE = "a worker still runs at the end: ending without cleanup"
# Generous: the start makes a key, and the machine may be busy.
STEP_SECONDS = 180

# A DNS server that reads every query, tells which name it asked for, and never answers.
SILENT_DNS = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    data, _ = s.recvfrom(4096)
    labels, i = [], 12
    while i < len(data) and data[i]:
        labels.append(data[i + 1:i + 1 + data[i]].decode(errors="replace"))
        i += 1 + data[i]
    print("query " + ".".join(labels), flush=True)
"""

# The search's traceroute: no hops, at once.
NO_TRACEROUTE = "#!/usr/bin/python3\n"


@unittest.skipIf(lab_display.why_not_usable(), lab_display.why_not_usable())
class OrdinaryExit(unittest.TestCase):

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tovra-client-exit-")
        self.addCleanup(shutil.rmtree, self.work, True)
        os.chmod(self.work, 0o755)
        for name in ("data", "run", "roots"):
            os.mkdir(self.path(name), 0o700 if name != "roots" else 0o755)
            os.chown(self.path(name), lc.CLIENT_USER, lc.CLIENT_USER)
        self.write("client.conf", "[tovra-access]\r\nLicensePath=/nonexistent/license.pdf\r\n"
                   "RootCertDirPath=%s\r\n" % self.path("roots"))
        # No firmware tables: the key takes the fallback identity.
        self.write("rsmb", "\0" * 8)
        self.write("traceroute", NO_TRACEROUTE, 0o755)
        self.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n")

        self.ns = "tvs%d-exit" % os.getpid()
        lab_site._run([lab_site.IP, "netns", "add", self.ns])
        self.addCleanup(lab_site.remove_namespace, self.ns)
        lab_site._run([lab_site.IP, "-n", self.ns, "link", "set", "lo", "up"])
        self.dns = self.spawn([sys.executable, "-c", SILENT_DNS])
        self.dns_said = ""
        deadline = time.monotonic() + STEP_SECONDS
        while "ready\n" not in self.dns_heard() and time.monotonic() < deadline and self.dns.poll() is None:
            time.sleep(0.1)
        self.assertIn("ready\n", self.dns_said, "the DNS stand-in did not start")

        self.display = lab_display.Display(lc.CLIENT_USER).start()
        self.addCleanup(self.display.stop)
        self.client = os.path.join(lc.find_build_dir(), lc.CLIENT)

    def path(self, *names: str) -> str:
        return os.path.join(self.work, *names)

    def write(self, name: str, text: str, mode: int = 0o644) -> None:
        with open(self.path(name), "w") as f:
            f.write(text)
        os.chmod(self.path(name), mode)

    def spawn(self, argv, **kw) -> subprocess.Popen:
        """argv in the namespace; ended (and its output closed) at the test's end."""
        proc = subprocess.Popen([lab_site.IP, "netns", "exec", self.ns, *argv], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                start_new_session=True, **kw)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lab_site._stop_process, proc)
        return proc

    def start_client(self) -> subprocess.Popen:
        env = [*self.display.env(), LSAN, "TOVRA_CONFIG=" + self.path("client.conf"),
               "TOVRA_DATA_DIR=" + self.path("data"), "XDG_RUNTIME_DIR=" + self.path("run"),
               "TOVRA_RUNTIME_DIR=" + self.path("run"), "TOVRA_FIRMWARE_IMAGE=" + self.path("rsmb"),
               "TOVRA_TRACEROUTE=" + self.path("traceroute"), "TOVRA_BOX_HOST=" + BOX_NAME]
        # The resolver file in a mount namespace of the client's own; unshare and the shell exec
        # the next program, so the client keeps the pid.
        return self.spawn(["unshare", "-m", "--propagation", "private", "sh", "-c",
                           'mount --bind "$0" /etc/resolv.conf || exit 9; exec "$@"', self.path("resolv.conf"),
                           *lc.as_user(lc.CLIENT_USER, lc.CLIENT_USER, env, [self.client])])

    def log(self) -> str:
        try:
            with open(self.path("data", "tovra-duvuva.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def until(self, done, act, what: str) -> None:
        """act, again every few seconds (a key press may come before its window takes keys),
        until done() holds."""
        deadline = time.monotonic() + STEP_SECONDS
        while True:
            act()
            again = time.monotonic() + 5
            while time.monotonic() < again:
                if done():
                    return
                if time.monotonic() > deadline:
                    self.fail("%s:\n%s" % (what, self.log()))
                time.sleep(0.2)

    def dns_heard(self) -> str:
        """What the DNS stand-in has printed so far."""
        fd = self.dns.stdout.fileno()
        while select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            self.dns_said += chunk.decode(errors="replace")
        return self.dns_said

    def asked_for_the_box(self) -> bool:
        """Whether the box client's worker has asked the silent server for the box's name."""
        return "query %s\n" % BOX_NAME in self.dns_heard()

    def test_exit_waits_for_a_worker_freed_aside_and_ends_without_cleanup_when_it_stays(self):
        proc = self.start_client()
        d = self.display
        # The key is made, then the wizard opens over the frame; it is the window the frame owns.
        windows = d.wait_windows(proc.pid, 2, proc, timeout=STEP_SECONDS)
        owned = [w for w in windows if "window id" in d.xprop(w, "WM_TRANSIENT_FOR")]
        self.assertEqual(len(owned), 1, self.log())
        wizard = owned[0]
        frame = [w for w in windows if w != wizard][0]

        # Next starts the search without an address; its worker waits on the resolver.
        def press(window, key):
            d.focus(window)
            d.key(key)

        self.until(self.asked_for_the_box, lambda: press(wizard, "Return"), "no search asked for " + BOX_NAME)
        # Cancel: the wizard goes, its box client is freed aside with the worker still waiting.
        self.until(lambda: wizard not in d.windows_of(proc.pid), lambda: press(wizard, "Escape"),
                   "the wizard stays")

        # 終了 from the setup menu.
        def open_menu():
            d.focus(frame)
            d.chord("Alt_L", "s")

        self.until(lambda: len(d.windows_of(proc.pid)) >= 2, open_menu, "the setup menu does not open")
        d.key("x")
        try:
            rc = proc.wait(STEP_SECONDS)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            self.fail("the client did not end:\n" + self.log())
        out = proc.stdout.read()
        log = self.log()
        self.assertIn("CTovraDuvuvaApp::OnAppExit", log)
        self.assertIn(STUCK_LINE, log, out)
        self.assertEqual(rc, 0, out + log)
        self.assertNotIn("Sanitizer", out)
        self.assertNotIn("runtime error", out)


if __name__ == "__main__":
    unittest.main()
