#!/usr/bin/python3
"""A private X display for the real client: Xvfb with a cookie of its own, the windows a process
shows, and real key presses through the XTEST extension (libX11 and libXtst through ctypes).

  with Display(owner_uid) as d:
      d.env()                    -> ["DISPLAY=:N", "XAUTHORITY=...", "QT_QPA_PLATFORM=xcb"]
      d.windows_of(pid)          -> ids of the viewable top-level windows of that process
      d.focus(window); d.type_text("user01"); d.key("Tab"); d.key("Return")

Xvfb listens on its local socket only; the cookie file is given to owner_uid, the user the client
runs as. Everything is gone after stop()."""

import ctypes
import os
import re
import select
import shutil
import subprocess
import tempfile
import time
from typing import List, Optional

import lab_interrupt

# Keysym names of the characters that are not their own name.
_KEYSYM_NAMES = {"!": "exclam", ".": "period", "-": "minus", "_": "underscore", "@": "at", " ": "space",
                 "/": "slash", ":": "colon"}


class DisplayError(Exception):
    pass


def available() -> bool:
    if not all(shutil.which(p) for p in ("Xvfb", "xauth", "xwininfo", "xprop")):
        return False
    try:
        ctypes.CDLL("libX11.so.6")
        ctypes.CDLL("libXtst.so.6")
    except OSError:
        return False
    return True


def why_not_usable() -> str:
    """Why a test of the real client as a second user on a display cannot run here; "" when it can."""
    if os.geteuid() != 0:
        return "needs root (namespaces, a second user)"
    if not available():
        return "needs Xvfb, xauth, x11-utils and libxtst6"
    return ""


class Display(lab_interrupt.Startable):
    def __init__(self, owner_uid: int) -> None:
        self.owner_uid = owner_uid
        self.dir = ""
        self.number = -1
        self.proc: Optional[subprocess.Popen] = None
        self._x11 = None
        self._xtst = None
        self._dpy = None

    def start(self) -> "Display":
        with self.stopped_on_failure():
            self.dir = tempfile.mkdtemp(prefix="tovra-display-")
            os.chmod(self.dir, 0o755)
            cookie = os.urandom(16).hex()
            server_auth = os.path.join(self.dir, "server.auth")
            # The server takes every cookie of its file whatever display it names.
            subprocess.run(["xauth", "-q", "-f", server_auth, "add", ":0", ".", cookie], check=True,
                           stderr=subprocess.DEVNULL)
            read_end, write_end = os.pipe()
            try:
                with open(os.path.join(self.dir, "xvfb.log"), "wb") as log:
                    self.proc = subprocess.Popen(
                        ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-auth",
                         server_auth, "-screen", "0", "1280x1024x24"],
                        pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=log, start_new_session=True)
                os.close(write_end)
                write_end = -1
                # The number, then a line feed: Xvfb gives up when the pipe closes between the two.
                text = ""
                deadline = time.monotonic() + 60
                while not text.endswith("\n") and time.monotonic() < deadline:
                    ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
                    chunk = os.read(read_end, 64).decode() if ready else ""
                    if not chunk:
                        break
                    text += chunk
            finally:
                os.close(read_end)
                if write_end >= 0:
                    os.close(write_end)
            if not text.strip().isdigit():
                raise DisplayError("Xvfb did not start")
            self.number = int(text.strip())
            self.auth = os.path.join(self.dir, "client.auth")
            subprocess.run(["xauth", "-q", "-f", self.auth, "add", ":%d" % self.number, ".", cookie],
                           check=True, stderr=subprocess.DEVNULL)
            os.chown(self.auth, self.owner_uid, -1)
            os.chmod(self.auth, 0o600)
            self._open()
        return self

    def stop(self) -> None:
        if self._dpy:
            self._x11.XCloseDisplay(self._dpy)
            self._dpy = None
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = ""

    def env(self) -> List[str]:
        return ["DISPLAY=:%d" % self.number, "XAUTHORITY=" + self.auth, "QT_QPA_PLATFORM=xcb"]

    def _tool_env(self) -> dict:
        return dict(os.environ, DISPLAY=":%d" % self.number, XAUTHORITY=self.auth)

    # -- windows ---------------------------------------------------------------------------

    def xprop(self, window: str, name: str) -> str:
        """xprop's line for the property name of window."""
        return subprocess.run(["xprop", "-id", window, name], env=self._tool_env(), capture_output=True,
                              text=True, errors="replace").stdout

    def windows_of(self, pid: int) -> List[str]:
        """The viewable top-level windows of the process (Qt names its pid on each)."""
        env = self._tool_env()
        tree = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True,
                              text=True, errors="replace").stdout
        found = []
        for wid in re.findall(r"^\s+(0x[0-9a-f]+)", tree, re.M):
            prop = self.xprop(wid, "_NET_WM_PID")
            if not prop.rstrip().endswith("= %d" % pid):
                continue
            info = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True,
                                  errors="replace").stdout
            if "IsViewable" in info:
                found.append(wid)
        return found

    def wait_windows(self, pid: int, count: int, proc: Optional[subprocess.Popen] = None,
                     timeout: float = 120) -> List[str]:
        """Waits until the process shows at least count windows; DisplayError if it ends first."""
        deadline = time.monotonic() + timeout
        while True:
            wins = self.windows_of(pid)
            if len(wins) >= count:
                return wins
            if (proc is not None and proc.poll() is not None) or time.monotonic() > deadline:
                raise DisplayError("process %d shows %d windows, not %d" % (pid, len(wins), count))
            time.sleep(0.2)

    # -- keys ------------------------------------------------------------------------------

    def _open(self) -> None:
        self._x11 = ctypes.CDLL("libX11.so.6")
        self._xtst = ctypes.CDLL("libXtst.so.6")
        self._x11.XOpenDisplay.restype = ctypes.c_void_p
        self._x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self._x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._x11.XStringToKeysym.restype = ctypes.c_ulong
        self._x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self._x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self._x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self._x11.XkbKeycodeToKeysym.restype = ctypes.c_ulong
        self._x11.XkbKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.c_int]
        self._x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        self._x11.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self._x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self._xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        old = os.environ.get("XAUTHORITY")
        os.environ["XAUTHORITY"] = self.auth
        try:
            self._dpy = self._x11.XOpenDisplay((":%d" % self.number).encode())
        finally:
            if old is None:
                del os.environ["XAUTHORITY"]
            else:
                os.environ["XAUTHORITY"] = old
        if not self._dpy:
            with open(os.path.join(self.dir, "xvfb.log"), errors="replace") as f:
                raise DisplayError("cannot open display :%d:\n%s" % (self.number, f.read()))

    def focus(self, window: str) -> None:
        wid = int(window, 16)
        self._x11.XRaiseWindow(self._dpy, wid)
        self._x11.XSetInputFocus(self._dpy, wid, 2, 0)  # RevertToParent, CurrentTime
        self._x11.XSync(self._dpy, 0)
        time.sleep(0.3)

    def _press(self, keysym: int, shift: bool) -> None:
        code = self._x11.XKeysymToKeycode(self._dpy, keysym)
        if not code:
            raise DisplayError("no key for keysym %#x" % keysym)
        shift_code = self._x11.XKeysymToKeycode(self._dpy, self._x11.XStringToKeysym(b"Shift_L"))
        if shift:
            self._xtst.XTestFakeKeyEvent(self._dpy, shift_code, 1, 0)
        self._xtst.XTestFakeKeyEvent(self._dpy, code, 1, 0)
        self._xtst.XTestFakeKeyEvent(self._dpy, code, 0, 0)
        if shift:
            self._xtst.XTestFakeKeyEvent(self._dpy, shift_code, 0, 0)
        self._x11.XSync(self._dpy, 0)
        time.sleep(0.03)

    def key(self, name: str) -> None:
        self._press(self._x11.XStringToKeysym(name.encode()), False)

    def chord(self, modifier: str, name: str) -> None:
        """Presses the key name while modifier is held (Alt_L and s: a menu's mnemonic)."""
        codes = [self._x11.XKeysymToKeycode(self._dpy, self._x11.XStringToKeysym(k.encode()))
                 for k in (modifier, name)]
        for code, down in ((codes[0], 1), (codes[1], 1), (codes[1], 0), (codes[0], 0)):
            self._xtst.XTestFakeKeyEvent(self._dpy, code, down, 0)
        self._x11.XSync(self._dpy, 0)
        time.sleep(0.3)

    def type_text(self, text: str) -> None:
        for ch in text:
            keysym = self._x11.XStringToKeysym(_KEYSYM_NAMES.get(ch, ch).encode())
            code = self._x11.XKeysymToKeycode(self._dpy, keysym)
            # Shift when the key's first level is another symbol ("P" on the "p" key, "!" on "1").
            plain = self._x11.XkbKeycodeToKeysym(self._dpy, code, 0, 0)
            self._press(keysym, plain != keysym)

