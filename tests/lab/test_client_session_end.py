#!/usr/bin/python3
"""The end of the session for the real client program: SIGTERM and SIGHUP (log-off, shutdown,
kill) reach tovra-duvuva under Xvfb with the real xcb platform, as an ordinary user.

On the test site a client connected through its form (real key presses) ends on either signal
with 0, after its connection is down: no OpenVPN, no host route, nothing left in its runtime
folder; once while the previous-login box holds it in that box's loop, once from the main loop.
A start held in a message box ends on SIGTERM too: a second start refused while the first is
connected (2015), also when its environment names no runtime folder or a link to the first's, a
start with a missing file (2002), and one whose runtime folder is full (105, in a mount namespace
of its own). SIGINT (Ctrl+C in the terminal that started it) ends a connected client as cleanly. Root only; everything made is gone afterwards."""

import os
import shutil
import signal
import struct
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
# Followed by a tag of the client's data folder.
BLOCK = "HALVANE.Tovra.TovraDuvuva."
CONNECTED = 3
DISCONNECTING = 0x12
# Generous: the stop waits for OpenVPN to end, and the machine may be busy.
END_SECONDS = 150

# The desktop's opener, standing in for xdg-open: notes what it was asked to open.
OPENER = """#!/usr/bin/python3
import sys
with open(%r, "a") as f:
    f.write(sys.argv[1] + "\\n")
"""


def _client_log(data_dir: str) -> str:
    try:
        with open(os.path.join(data_dir, "tovra-duvuva.log"), errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def _end(proc: subprocess.Popen, signo: int) -> int:
    proc.send_signal(signo)
    try:
        return proc.wait(END_SECONDS)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("the client did not end within %ss of signal %d" % (END_SECONDS, signo))


@unittest.skipIf(lab_display.why_not_usable(), lab_display.why_not_usable())
class StartHeldInABox(unittest.TestCase):
    """No site needed: the box comes before any connection."""

    def setUp(self):
        self.display = lab_display.Display(lc.CLIENT_USER).start()
        self.addCleanup(self.display.stop)
        self.work = tempfile.mkdtemp(prefix="tovra-session-end-")
        self.addCleanup(shutil.rmtree, self.work, True)
        os.chmod(self.work, 0o755)
        for name in ("data", "run"):
            os.mkdir(os.path.join(self.work, name), 0o700)
            os.chown(os.path.join(self.work, name), lc.CLIENT_USER, lc.CLIENT_USER)
        self.client = os.path.join(lc.find_build_dir(), lc.CLIENT)

    def user_argv(self, *args: str):
        return lc.as_user(lc.CLIENT_USER, lc.CLIENT_USER,
                          ["TOVRA_DATA_DIR=" + os.path.join(self.work, "data"),
                           "XDG_RUNTIME_DIR=" + os.path.join(self.work, "run"), LSAN, *self.display.env()],
                          [self.client, *args])

    def log(self) -> str:
        return _client_log(os.path.join(self.work, "data"))

    def test_sigterm_ends_a_start_held_in_its_box(self):
        run = os.path.join(self.work, "run")
        # unshare and the shell exec the next program: the client keeps the pid.
        full = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs -o size=4k,mode=0700,uid=%d,gid=%d tmpfs "$0" || exit 9; '
                'head -c 1048576 /dev/zero > "$0/fill" 2>/dev/null; exec "$@"'
                % (lc.CLIENT_USER, lc.CLIENT_USER), run]
        cases = [
            ("a file that does not exist (2002)", self.user_argv("/nonexistent/office.rak"),
             "code:A0000002"),
            ("a full runtime folder (105)", full + self.user_argv(), "No space left on device"),
        ]
        for name, argv, logged in cases:
            with self.subTest(name):
                proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
                try:
                    self.display.wait_windows(proc.pid, 1, proc)
                    rc = _end(proc, signal.SIGTERM)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                    out = proc.communicate()[0].decode(errors="replace")
                # The start's own failure status, not death by the signal (or by SIGBUS).
                self.assertEqual(rc, 1, out + self.log())
                self.assertIn(logged, self.log())
                self.assertEqual(os.listdir(run), [])


class _ClientOnTheSite(unittest.TestCase):
    """The real client on a test site of its own class, as CLIENT_USER; box_switches set the
    tovra-box's policies."""

    lab: lc.Lab
    box_switches: "tuple[str, ...]" = ()

    @classmethod
    def setUpClass(cls):
        cls.lab = lc.Lab(box_switches=cls.box_switches)
        cls.lab.start(cls._prepare)

    @classmethod
    def _prepare(cls, lab: lc.Lab) -> None:
        lab.prepare_client_user()
        # The definition imported into the user's store once (the wrong password keeps it there):
        # the second test connects with it as the first connection left it.
        out = lab.site.ns_run("pc", lab.as_client_user([
            lab.tool, "connect", "--data", lab.path("userdata"), "--root-certs", lab.path("rootcerts"),
            "--login", lc.LOGIN, "--rak", lab.path("user.rak")]), check=False, timeout=300,
            input="not-the-password\n")
        if "import" not in out.stdout:
            raise lc.LabError("the import failed:\n" + out.stdout + out.stderr)
        os.mkdir(lab.path("bin"), 0o755)
        cls.opened = lab.path("opened.txt")
        opener = lab.path("bin", "xdg-open")
        with open(opener, "w") as f:
            f.write(OPENER % cls.opened)
        os.chmod(opener, 0o755)

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop_leaving_nothing()

    def setUp(self):
        lab = self.lab
        self.client = os.path.join(lab.build, lc.CLIENT)
        self.runtime = lab.path("userrun")
        open(self.opened, "w").close()
        os.chmod(self.opened, 0o666)
        self.display = lab_display.Display(lc.CLIENT_USER).start()
        self.addCleanup(self.display.stop)

    def start_client(self, *args: str, runtime: "str | None" = None) -> subprocess.Popen:
        """The client as the user; runtime: its XDG_RUNTIME_DIR, "" for none, by default its own."""
        lab = self.lab
        env = [*self.display.env(), LSAN, "PATH=%s:/usr/bin:/bin" % lab.path("bin")]
        argv = [self.client, *args]
        if runtime == "":
            argv = ["env", "-u", "XDG_RUNTIME_DIR", *argv]  # env execs the client: the pid stays
        elif runtime is not None:
            env.append("XDG_RUNTIME_DIR=" + runtime)
        proc = lab.site.ns_exec("pc", lab.as_client_user(argv, env),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(self._reap, proc)
        return proc

    @staticmethod
    def _reap(proc: subprocess.Popen) -> None:
        lab_site._stop_process(proc, timeout=END_SECONDS)
        if proc.stdout is not None:
            proc.stdout.close()

    def status(self) -> int:
        """The running client's status from its shared block (-1 while there is none)."""
        try:
            block, = [name for name in os.listdir(self.runtime) if name.startswith(BLOCK)]
            with open(os.path.join(self.runtime, block), "rb") as f:
                size, _pid, status = struct.unpack("<III", f.read(12))
        except (OSError, ValueError, struct.error):
            return -1
        return status if size == 2064 else -1

    def client_log(self) -> str:
        return _client_log(self.lab.path("userdata"))

    def connect(self) -> subprocess.Popen:
        """Starts the client and connects through its form with real key presses; returns once it
        is connected and shows the previous-login box."""
        self.lab.accept_vpn_password()
        proc = self.start_client()
        frame = self.frame = self.display.wait_windows(proc.pid, 1, proc)[0]
        self.display.focus(frame)
        # The window opens with the destination list focused; the user tabs on to the login ID.
        self.display.key("Tab")
        self.display.type_text(lc.LOGIN)
        self.display.key("Tab")
        self.display.type_text(lc.PASSWORD)
        self.display.key("Return")
        deadline = time.monotonic() + 180
        while self.status() != CONNECTED:
            if proc.poll() is not None or time.monotonic() > deadline:
                ended = "" if proc.poll() is None else "ended with %d:\n%s\n" % (
                    proc.returncode, proc.stdout.read().decode(errors="replace"))
                routes = self.lab.site.ns_run("pc", [lab_site.IP, "-4", "route", "show"]).stdout
                self.fail("not connected (status %d): %s%s\nroutes:\n%s" % (self.status(), ended, self.client_log(),
                                                                             routes))
            time.sleep(0.2)
        self.assertTrue(self.lab.openvpn_pids())
        self.assertNotEqual(self.lab.host_route(), "")
        self.display.wait_windows(proc.pid, 2, proc)  # the frame and the previous-login box
        return proc

    def answer_box(self, proc: subprocess.Popen) -> None:
        """Return in the box the client shows over its window; waits until the box is gone."""
        box = [w for w in self.display.wait_windows(proc.pid, 2, proc) if w != self.frame][0]
        self.display.focus(box)
        self.display.key("Return")
        deadline = time.monotonic() + 60
        while box in self.display.windows_of(proc.pid):
            self.assertLess(time.monotonic(), deadline, "the box stays")
            time.sleep(0.2)

    def opened_text(self) -> str:
        with open(self.opened) as f:
            return f.read()

    def assertEndedClean(self, proc: subprocess.Popen, signo: int):
        rc = _end(proc, signo)
        self.assertEqual(rc, 0, proc.stdout.read().decode(errors="replace") + self.client_log())
        # The stop ran before the end: OpenVPN gone (a moment for its parent to reap it).
        deadline = time.monotonic() + 10
        while self.lab.openvpn_pids() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.lab.openvpn_pids(), [], self.lab.launcher_log())
        self.assertEqual(self.lab.host_route(), "")
        routes = self.lab.site.ns_run("pc", [lab_site.IP, "-4", "route", "show"]).stdout
        self.assertIn("default via %s " % self.lab.site.pc_gateway, routes, self.lab.launcher_log())
        self.assertFalse(self.lab.ping_office_lan())
        self.assertEqual(os.listdir(self.runtime), [])
        self.assertIn("CMainFrame::OnEndSession(bEnding = 1)", self.client_log())


@unittest.skipIf(lab_display.why_not_usable(), lab_display.why_not_usable())
class ConnectedClientEndsWithTheSession(_ClientOnTheSite):
    """One site for both tests: the one connection each makes, then the end."""

    def test_1_sigterm_while_the_previous_login_box_is_up(self):
        proc = self.connect()
        self.assertEndedClean(proc, signal.SIGTERM)

    def test_2_sighup_from_the_main_loop_after_a_second_start_held_in_its_box(self):
        proc = self.connect()
        # Past the previous-login box and the server's message: the client runs its main loop.
        for _ in range(2):
            self.answer_box(proc)
        deadline = time.monotonic() + 60
        while not self.opened_text() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertIn("https://box.example/notice", self.opened_text())

        # A second start with a definition while connected is refused with 2015, shown in its box:
        # also one whose environment names no runtime folder, or a link to the same one, finds the
        # first (one that took itself for the first would show its own window, logging no refusal).
        link = self.lab.path("userrun-link")
        os.symlink(self.runtime, link)
        self.addCleanup(os.unlink, link)
        for turn, (name, runtime) in enumerate((("its own runtime folder", None), ("no runtime folder", ""),
                                                ("a link to its own", link))):
            with self.subTest(name):
                second = self.start_client(self.lab.path("user.rak"), runtime=runtime)
                self.display.wait_windows(second.pid, 1, second)
                self.assertEqual(_end(second, signal.SIGTERM), 0, self.client_log())
                self.assertEqual(self.client_log().count("code:A000000F"), turn + 1, self.client_log())
                self.assertEqual(self.status(), CONNECTED)

        self.assertEndedClean(proc, signal.SIGHUP)

    def test_3_sigint_from_the_terminal_while_connected(self):
        proc = self.connect()
        for _ in range(2):
            self.answer_box(proc)
        self.assertEndedClean(proc, signal.SIGINT)
        self.assertIn("end of session (signal 2)", self.client_log())


@unittest.skipIf(lab_display.why_not_usable(), lab_display.why_not_usable())
class EndsInEveryState(_ClientOnTheSite):
    """States whose end waits for something: the notice that follows the stop of an unanswered
    continuation prompt (the box asks every minute, and the prompt counts down three minutes),
    and the first start while its PC key is being made."""

    box_switches = ("--policy-interval", "1")

    def test_sigterm_while_the_notice_of_an_unanswered_prompt_is_up(self):
        proc = self.connect()
        for _ in range(2):  # the previous login and the server's message
            self.answer_box(proc)
        # Nobody answers the prompt: its countdown stops the connection, and the notice is shown
        # once the stop has completed, with the status still "disconnecting" behind it.
        deadline = time.monotonic() + 60 + 180 + 180
        seen = 0
        while seen < 3:
            up = (self.status() == DISCONNECTING and not self.lab.openvpn_pids() and
                  len(self.display.windows_of(proc.pid)) >= 2)
            seen = seen + 1 if up else 0
            if proc.poll() is not None or time.monotonic() > deadline:
                self.fail("no notice (status %d):\n%s" % (self.status(), self.client_log()))
            time.sleep(0.5)
        self.assertIn("CConnContinuationConfirmDlg::DoModal", self.client_log())
        self.assertEndedClean(proc, signal.SIGTERM)
        self.assertIn("code:A000000D", self.client_log())

    def test_sigterm_during_the_first_start_while_its_key_is_made(self):
        lab = self.lab
        client = os.path.join(lab.build, lc.CLIENT)
        # From the moment the window shows, on to after the key is made and the wizard opens.
        for delay in (0.0, 0.3, 1.0, 2.5, 6.0, 15.0):
            with self.subTest(delay=delay):
                work = tempfile.mkdtemp(prefix="tovra-first-start-", dir=lab.workdir)
                os.chmod(work, 0o755)
                for name in ("data", "run"):
                    os.mkdir(os.path.join(work, name), 0o700)
                    os.chown(os.path.join(work, name), lc.CLIENT_USER, lc.CLIENT_USER)
                data = os.path.join(work, "data")
                env = [*self.display.env(), LSAN, "TOVRA_DATA_DIR=" + data,
                       "XDG_RUNTIME_DIR=" + os.path.join(work, "run")]
                proc = lab.site.ns_exec("pc", lab.as_client_user([client], env), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                try:
                    self.display.wait_windows(proc.pid, 1, proc)
                    time.sleep(delay)
                    rc = _end(proc, signal.SIGTERM)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                    out = proc.communicate()[0].decode(errors="replace")
                log = _client_log(data)
                # Ended by itself with 0: no crash in the exit handlers, no sanitizer report.
                self.assertEqual(rc, 0, out + log)
                self.assertNotIn("Sanitizer", out)
                self.assertNotIn("runtime error", out)
                self.assertIn("end of session (signal 15)", log)
                self.assertNotIn("worker still runs", log)
                self.assertEqual(os.listdir(os.path.join(work, "run")), [])


if __name__ == "__main__":
    unittest.main()
