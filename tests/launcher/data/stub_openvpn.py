#!/usr/bin/python3
"""Stand-in for openvpn in the launcher's tests.

Records what it was started with into $STUB_DIR: argv.json (its argv), env.json
(descriptors, session, signal mask and dispositions, stdin), auth.txt (what it read
from the --auth-user-pass FIFO), term (written when SIGTERM arrives). It prints a
line before and after reading the credentials, then waits for SIGTERM.

$STUB_MODE: normal | exit (ends at once with status 3, never reads the
credentials) | noauth (never opens the credential FIFO) | stuck (never opens the
credential FIFO and ignores SIGTERM) | ignoreterm (reads the credentials, then ignores
SIGTERM) | tap (like normal, and opens a tap device
named by --dev, "tap" meaning the kernel picks "tap%d") | tapatterm (like normal, and
opens that tap device only once SIGTERM has come, holding it for a second before it
ends) | flood (like normal, then writes numbered lines of 100 bytes until SIGTERM,
recording "full" when a line first does not fit and counting in "flood" those that
were written). $STUB_DIR/mode.once, when there, names the mode of the next start only.
"""
import json
import os
import signal
import struct
import sys
import time

stub_dir = os.environ["STUB_DIR"]
mode = os.environ.get("STUB_MODE", "normal")
# A mode for this start only, taken from $STUB_DIR/mode.once, which goes.
try:
    with open(os.path.join(stub_dir, "mode.once")) as f:
        mode = f.read().strip()
    os.unlink(os.path.join(stub_dir, "mode.once"))
except FileNotFoundError:
    pass


def record(name, data):
    tmp = os.path.join(stub_dir, name + ".tmp")
    with open(tmp, "w") as f:
        f.write(data)
    os.rename(tmp, os.path.join(stub_dir, name))


# Descriptors first, before Python opens anything of its own.
fds = []
for fd in range(256):
    try:
        os.fstat(fd)
        fds.append(fd)
    except OSError:
        pass
status = {}
with open("/proc/self/status") as f:
    for line in f:
        key, _, value = line.partition(":")
        status[key] = value.strip()
record("env.json", json.dumps({
    "fds": fds,
    "stdin": os.readlink("/proc/self/fd/0"),
    "session_leader": os.getsid(0) == os.getpid(),
    "sigblk": int(status["SigBlk"], 16),
    "sigign": int(status["SigIgn"], 16),
}))
record("argv.json", json.dumps(sys.argv))

got_term = False


def say(text):
    # Like OpenVPN: output that nobody reads (EPIPE) is dropped, never fatal.
    try:
        os.write(1, (text + "\n").encode())
    except OSError:
        pass



def on_term(signum, frame):
    global got_term
    got_term = True


signal.signal(signal.SIGTERM, on_term)
say("early line")

if mode == "exit":
    sys.exit(3)

if mode == "stuck":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    while True:
        time.sleep(1)

if mode == "ignoreterm":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # before auth.txt tells the test it may kill

if mode not in ("noauth", "stuck"):
    auth = sys.argv[sys.argv.index("--auth-user-pass") + 1]
    with open(auth) as f:
        record("auth.txt", f.read())
    say("after auth")


def open_tap():
    import fcntl
    name = sys.argv[sys.argv.index("--dev") + 1]
    if name == "tap":
        name = "tap%d"
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, 0x400454CA, struct.pack("16sH", name.encode(), 0x0002 | 0x1000))  # TUNSETIFF, IFF_TAP|IFF_NO_PI
    return fd


tap_fd = None
if mode == "tap":
    tap_fd = open_tap()

if mode == "flood":
    written = 0
    while not got_term:
        line = "flood %08d " % written
        line += "x" * (99 - len(line))
        try:
            os.write(1, (line + "\n").encode())
            written += 1
        except BlockingIOError:
            # Like OpenVPN on a full non-blocking output: the line is dropped.
            if not os.path.exists(os.path.join(stub_dir, "full")):
                record("full", str(written))
            time.sleep(0.001)
        except OSError:
            time.sleep(0.001)
    record("flood", str(written))

while not got_term:
    time.sleep(0.02)
record("term", "term\n")
if mode == "tapatterm":
    tap_fd = open_tap()
    time.sleep(1)
sys.exit(0)
