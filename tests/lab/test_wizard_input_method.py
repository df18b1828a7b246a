#!/usr/bin/python3
"""The setup wizard's address fields with a Japanese input method on, as a Japanese user leaves it
most of the day: ibus with its anthy engine in hiragana mode, the real client under Xvfb with the
real xcb platform and QT_IM_MODULE=ibus, as an ordinary user, driven by real key presses.

First a text field of a small program takes the keys 1 9 8 . Return as the input method's commit
"１９８。": the input method is on and in hiragana mode. Then the client starts on a new PC, its
search finds no box and the wizard asks for the address; the user types 198.18.201.35 and Return,
and the search asks for that address.

The client runs in a network namespace of its own where all of 198.18.0.0/15 is local; a listener
there notes the address each search asks. The session bus, ibus-daemon and its engine run in the
namespace too, as the client's user with a home of their own. Root only; everything made is gone
afterwards."""

import glob
import os
import select
import shutil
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
PROBE = os.path.join("tests", "lab", "tovra-im-probe")
FIRST_HOST = "198.18.200.1"  # the search without an address asks this host, which is no box
TYPED = "198.18.201.35"
PAGE_SHOWN = "CConnectionSetupWizard::OnFindBoxResult - leave"  # the address page is up
# Generous: the start makes a key, and the machine may be busy.
STEP_SECONDS = 180

# Takes every connection to the box's port and tells which address it was made to.
LISTENER = r"""
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))
s.listen(16)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    print("asked " + c.getsockname()[0], flush=True)
    c.close()
"""

# The search's traceroute: no hops, at once.
NO_TRACEROUTE = "#!/usr/bin/python3\n"


def why_no_input_method() -> str:
    """Why ibus with anthy cannot run here for a Qt 6 program; "" when it can."""
    if not all(shutil.which(p) for p in ("ibus-daemon", "ibus", "dbus-daemon", "dconf")):
        return "needs ibus, dbus-daemon and dconf-cli (scripts/setup-debian.sh)"
    if not os.path.exists("/usr/share/ibus/component/anthy.xml"):
        return "needs ibus-anthy (scripts/setup-debian.sh)"
    if not glob.glob("/usr/lib/*/qt6/plugins/platforminputcontexts/libibusplatforminputcontextplugin.so"):
        return "needs Qt 6's ibus input context (libqt6gui6)"
    return ""


WHY_NOT = lab_display.why_not_usable() or why_no_input_method()


class Output:
    """What a process in the namespace has printed so far."""

    def __init__(self, proc: subprocess.Popen) -> None:
        self.proc = proc
        self.text = ""

    def read(self) -> str:
        fd = self.proc.stdout.fileno()
        while select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            self.text += chunk.decode(errors="replace")
        return self.text


@unittest.skipIf(WHY_NOT, WHY_NOT)
class JapaneseInputMethod(unittest.TestCase):

    def setUp(self):
        self.build = lc.find_build_dir()
        self.work = tempfile.mkdtemp(prefix="tovra-im-")
        self.addCleanup(shutil.rmtree, self.work, True)
        os.chmod(self.work, 0o755)
        for name in ("data", "run", "home", "roots"):
            os.mkdir(self.path(name), 0o700 if name != "roots" else 0o755)
            os.chown(self.path(name), lc.CLIENT_USER, lc.CLIENT_USER)
        self.write("client.conf", "[tovra-access]\r\nLicensePath=/nonexistent/license.pdf\r\n"
                   "RootCertDirPath=%s\r\n" % self.path("roots"))
        # No firmware tables: the key takes the fallback identity.
        self.write("rsmb", "\0" * 8)
        self.write("traceroute", NO_TRACEROUTE, 0o755)

        self.ns = "tvs%d-im" % os.getpid()
        lab_site._run([lab_site.IP, "netns", "add", self.ns])
        # Every process started in the namespace (the bus's and ibus's own children too) ends here.
        self.addCleanup(lab_site.remove_namespace, self.ns)
        lab_site._run([lab_site.IP, "-n", self.ns, "link", "set", "lo", "up"])
        lab_site._run([lab_site.IP, "-n", self.ns, "route", "add", "local", "198.18.0.0/15", "dev", "lo"])
        self.listener = Output(self.spawn([sys.executable, "-c", LISTENER, str(lab_site.BOX_PORT)]))
        self.wait_until(lambda: "ready\n" in self.listener.read(), "the listener did not start")

        self.display = lab_display.Display(lc.CLIENT_USER).start()
        self.addCleanup(self.display.stop)
        home = self.path("home")
        self.env = [*self.display.env(), "HOME=" + home, "XDG_CONFIG_HOME=" + os.path.join(home, ".config"),
                    "XDG_CACHE_HOME=" + os.path.join(home, ".cache"), "XDG_RUNTIME_DIR=" + self.path("run")]
        self.start_input_method()

    def path(self, *names: str) -> str:
        return os.path.join(self.work, *names)

    def write(self, name: str, text: str, mode: int = 0o644) -> None:
        with open(self.path(name), "w") as f:
            f.write(text)
        os.chmod(self.path(name), mode)

    def spawn(self, argv, as_user: bool = False, env=()) -> subprocess.Popen:
        """argv in the namespace (as the client's user with self.env and env); ended at the
        test's end."""
        if as_user:
            argv = lc.as_user(lc.CLIENT_USER, lc.CLIENT_USER, [*self.env, *env], argv)
        proc = subprocess.Popen([lab_site.IP, "netns", "exec", self.ns, *argv], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(lab_site._stop_process, proc)
        return proc

    def run_as_user(self, argv) -> subprocess.CompletedProcess:
        return subprocess.run([lab_site.IP, "netns", "exec", self.ns,
                               *lc.as_user(lc.CLIENT_USER, lc.CLIENT_USER, self.env, argv)],
                              capture_output=True, text=True, errors="replace", timeout=STEP_SECONDS)

    def wait_until(self, done, what: str, more=lambda: "") -> None:
        deadline = time.monotonic() + STEP_SECONDS
        while not done():
            if time.monotonic() > deadline:
                self.fail("%s\n%s" % (what, more()))
            time.sleep(0.2)

    def until(self, done, act, what: str, more=lambda: "", every: float = 5) -> None:
        """act, again every few seconds (a key press may come before its window takes keys),
        until done() holds."""
        deadline = time.monotonic() + STEP_SECONDS
        while True:
            act()
            again = time.monotonic() + every
            while time.monotonic() < again:
                if done():
                    return
                if time.monotonic() > deadline:
                    self.fail("%s\n%s" % (what, more()))
                time.sleep(0.2)

    def start_input_method(self) -> None:
        """A session bus, anthy set to start in hiragana mode (its default is Latin), and
        ibus-daemon with anthy as the engine of every input context."""
        bus_socket = self.path("run", "bus")
        bus = self.spawn(["dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus_socket],
                         as_user=True)
        self.wait_until(lambda: os.path.exists(bus_socket) or bus.poll() is not None, "no session bus")
        self.assertIsNone(bus.poll(), "the session bus did not start")
        self.env.append("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus_socket)
        mode = self.run_as_user(["dconf", "write", "/org/freedesktop/ibus/engine/anthy/common/input-mode", "0"])
        self.assertEqual(mode.returncode, 0, mode.stdout + mode.stderr)
        # A path socket: an abstract one would be this namespace's alone.
        self.ibus = Output(self.spawn(["ibus-daemon", "--panel=disable", "--emoji-extension=disable",
                                       "--address=unix:path=" + self.path("run", "ibus")], as_user=True))
        said = []

        # `ibus engine NAME` ends with 1 even when it has set the engine: asked again, ibus names it.
        def engine_set() -> bool:
            said[:] = [self.run_as_user(["ibus", "engine", "anthy"]), self.run_as_user(["ibus", "engine"])]
            return said[1].stdout.strip() == "anthy" or self.ibus.proc.poll() is not None

        self.wait_until(engine_set, "ibus did not take the anthy engine",
                        lambda: "".join(r.stdout + r.stderr for r in said) + self.ibus.read())
        self.assertIsNone(self.ibus.proc.poll(), "ibus-daemon ended:\n" + self.ibus.read())

    def window_of(self, proc: subprocess.Popen, count: int = 1):
        try:
            return self.display.wait_windows(proc.pid, count, proc, timeout=STEP_SECONDS)
        except lab_display.DisplayError as e:
            self.fail("%s\n%s" % (e, self.log()))

    def log(self) -> str:
        try:
            with open(self.path("data", "tovra-duvuva.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def asked(self):
        return [line.split()[1] for line in self.listener.read().splitlines() if line.startswith("asked ")]

    def test_keys_typed_with_the_input_method_on_fill_the_address_fields(self):
        d = self.display
        im = ["QT_IM_MODULE=ibus", LSAN]
        # The input method is on: a text field takes the keys as anthy's hiragana mode commits them.
        probe = Output(self.spawn([os.path.join(self.build, PROBE)], as_user=True, env=im))
        field = self.window_of(probe.proc)[0]

        def type_into_probe():
            d.focus(field)
            d.type_text("198.")
            d.key("Return")

        self.until(lambda: "text: \uff11\uff19\uff18\u3002" in probe.read(), type_into_probe,
                   "the input method is not on in hiragana mode", probe.read)

        # The client on a new PC: its key is made, then the wizard opens over the frame.
        client = self.spawn([os.path.join(self.build, lc.CLIENT)], as_user=True, env=[
            *im, "TOVRA_CONFIG=" + self.path("client.conf"), "TOVRA_DATA_DIR=" + self.path("data"),
            "TOVRA_RUNTIME_DIR=" + self.path("run"), "TOVRA_FIRMWARE_IMAGE=" + self.path("rsmb"),
            "TOVRA_TRACEROUTE=" + self.path("traceroute"), "TOVRA_BOX_HOST=" + FIRST_HOST])
        windows = self.window_of(client, 2)
        owned = [w for w in windows if "window id" in d.xprop(w, "WM_TRANSIENT_FOR")]
        self.assertEqual(len(owned), 1, self.log())
        wizard = owned[0]

        # Next: the search without an address finds no box, and the address page opens.
        def next_page():
            d.focus(wizard)
            d.key("Return")

        self.until(lambda: "CConnectionSetupWizard::FindBox - enter" in self.log(), next_page,
                   "no search started", self.log, every=30)
        self.wait_until(lambda: PAGE_SHOWN in self.log(), "the address page did not open", self.log)
        self.assertEqual(self.asked(), [FIRST_HOST])

        d.focus(wizard)
        d.type_text(TYPED)
        d.key("Return")
        self.wait_until(lambda: len(self.asked()) > 1, "no search asked for %s" % TYPED, self.log)
        self.assertEqual(self.asked(), [FIRST_HOST, TYPED], self.log())


if __name__ == "__main__":
    unittest.main()
