#!/usr/bin/env python3
"""Ctrl-C during the demo (demo.py on the test site), once or twice, at several moments: the demo
says "interrupted, cleaning up", prints no traceback, ends with status 130 and leaves nothing:
no namespace, no process (OpenVPN included), no mount, no work folder (they hold private keys).
And a demo killed outright leaves things that `lab_site.py cleanup` removes. Root only (skipped
otherwise)."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lab_connection as lc  # noqa: E402
import lab_site  # noqa: E402

DEMO = os.path.join(HERE, "demo.py")
SITE = os.path.join(HERE, "lab_site.py")
END_TIMEOUT = 240  # a whole run with its teardown, on a busy machine


def _processes_naming(text: bytes):
    """Processes whose command line or environment holds text (our own excepted)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        for name in ("cmdline", "environ"):
            try:
                with open("/proc/%s/%s" % (pid, name), "rb") as f:
                    if text in f.read():
                        found.append(int(pid))
                        break
            except OSError:
                pass
    return found


def _mounts_naming(text: str):
    """Mount points under text, as any process sees them (the launcher's mount namespace too)."""
    found = set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/mountinfo" % pid) as f:
                found.update(line.split()[4] for line in f if text in line)
        except OSError:
            pass
    return sorted(found)


class DemoRun:
    """demo.py in its own session with its own temporary folder; its lines are collected."""

    def __init__(self, build: str, tmp: str) -> None:
        env = dict(os.environ, TMPDIR=tmp, PYTHONUNBUFFERED="1")
        self.proc = subprocess.Popen([sys.executable, DEMO, "--build-dir", build, "--stay", "2"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, start_new_session=True)
        self._out = lab_site.LineReader(self.proc.stdout)

    def wait_for(self, text: str, timeout: float = 180) -> bool:
        return self._out.wait_for(lambda line: text in line, timeout) is not None

    def finish(self) -> int:
        try:
            rc = self.proc.wait(END_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self._out.close(10)
        return rc

    def output(self) -> str:
        return self._out.text()


# A lab program that has finished its work; an object freed as the interpreter shuts down says
# when Python has already put back the default action of the signals it handles.
_LATE_PROGRAM = r'''import os, sys, time
sys.path.insert(0, %r)
import lab_interrupt
class Last:
    def __del__(self, write=os.write, sleep=time.sleep):
        write(1, b"exiting\n")
        sleep(3)
last = Last()
def main():
    lab_interrupt.install()
    return 0
sys.exit(lab_interrupt.run(main))
'''


class LateInterrupt(unittest.TestCase):

    def test_ctrl_c_while_the_program_exits(self):
        proc = subprocess.Popen([sys.executable, "-c", _LATE_PROGRAM % HERE],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        self.assertEqual(lab_site.first_line(proc.stdout, 60), "exiting")
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(60), 0)


@unittest.skipUnless(os.geteuid() == 0, "needs root (network namespaces, a real OpenVPN)")
class DemoInterrupt(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.build = lc.find_build_dir()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tovra-interrupt-")
        os.chmod(self.tmp, 0o755)
        self.demo_pids = []
        self.addCleanup(self._last_resort)

    def _last_resort(self):
        # Only after a failure is there anything to do, and only with what our own demos made:
        # another run's leftovers are for its own checks.
        for pid in self.demo_pids:
            if not lab_site._alive(pid):  # a pid taken again is another run's
                lab_site.cleanup("tvs%d-" % pid)
        shutil.rmtree(self.tmp)

    def start_demo(self) -> DemoRun:
        run = DemoRun(self.build, self.tmp)
        self.demo_pids.append(run.proc.pid)
        return run

    def assertNothingLeft(self, pid: int, out: str):
        self.assertEqual(lab_site.list_namespaces("tvs%d-" % pid),
                         [], out)
        self.assertEqual(os.listdir(self.tmp), [], out)
        self.assertEqual(_processes_naming(self.tmp.encode()), [], out)
        self.assertEqual(_mounts_naming(self.tmp), [], out)

    def test_ctrl_c_at_several_moments(self):
        # (what, the line after which to send, seconds after it, pauses between the signals)
        cases = [
            ("twice while the site is being built", "Bringing up the test site", 0, [0.1]),
            ("while the site's server and the launcher come up", "Bringing up the test site", 2.5,
             []),
            ("twice during the five-second wait", "engine | start: requested", 1, [0.5]),
            ("while OpenVPN starts", "engine | start: requested", 5.3, []),
            ("while connected", "tunnel up", 0, []),
            ("during the teardown", "Disconnected", 0, []),
        ]
        for what, line, delay, pauses in cases:
            with self.subTest(what):
                run = self.start_demo()
                seen = run.wait_for(line)
                time.sleep(delay)
                for pause in [0] + pauses:
                    time.sleep(pause)
                    try:
                        # To its process group, as Ctrl-C at a terminal does.
                        os.killpg(run.proc.pid, signal.SIGINT)
                    except ProcessLookupError:
                        pass
                rc = run.finish()
                out = run.output()
                self.assertTrue(seen, "never printed %r:\n%s" % (line, out))
                self.assertEqual(rc, 130, out)
                self.assertIn("interrupted, cleaning up", out)
                self.assertNotIn("Traceback", out)
                self.assertNothingLeft(run.proc.pid, out)

    def test_cleanup_after_a_killed_demo(self):
        run = self.start_demo()
        self.assertTrue(run.wait_for("tunnel up"), run.output())
        os.kill(run.proc.pid, signal.SIGKILL)
        run.finish()
        # Its namespaces and its work folders stay (and whatever still runs in them: the
        # launcher's OpenVPN, when the engine had no time to disconnect). The work folders, in
        # our own temporary folder, are ours alone to remove; the namespaces any cleanup may
        # take, another run's too, at the same time as ours.
        folders = sorted(os.path.join(self.tmp, name) for name in os.listdir(self.tmp))
        self.assertNotEqual(folders, [])
        out = subprocess.run([sys.executable, SITE, "cleanup"], env=dict(os.environ, TMPDIR=self.tmp),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout)
        removed = [line[len("removed "):] for line in out.stdout.splitlines()
                   if line.startswith("removed ")]
        self.assertEqual(sorted(r for r in removed if r.startswith(self.tmp + "/")), folders,
                         out.stdout)
        self.assertNothingLeft(run.proc.pid, out.stdout)


if __name__ == "__main__":
    unittest.main()
