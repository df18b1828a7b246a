#!/usr/bin/env python3
"""The command-line tools as a user meets them: tovra-connect takes the password at a prompt
without echo (Ctrl-C there ends it and gives the echo back) or as the first line of standard
input, never from the command line; without the machine identity that the launcher service
publishes, tovra-connect and tovra-sysinfo name the missing file and say what to do, keeping
the failure's own record. Needs the build folder (see lab_connection.find_build_dir)."""

import fcntl
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import definition_maker as dm  # noqa: E402
import lab_connection as lc  # noqa: E402

LOGIN = "user01"
# How long each ioctl of the tool waits under strace.
SLOW_IOCTL_SECONDS = 1.0


class ConnectTool(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        build = lc.find_build_dir()
        cls.tool = os.path.join(build, lc.TOOL)
        cls.sysinfo = os.path.join(build, "src", "tools", "tovra-sysinfo")
        cls.tmp = tempfile.mkdtemp(prefix="tovra-tool-")
        cls.image = os.path.join(cls.tmp, "rsmb")
        subprocess.run([cls.sysinfo, "--publish", os.path.join(cls.tmp, "no-tables"), cls.image],
                       check=True)
        cls.data = os.path.join(cls.tmp, "data")
        rae = os.path.join(cls.tmp, "pc.rae")
        out = cls.run_tool(["setup", "--data", cls.data, "--rae", rae], timeout=300)
        assert out.returncode == 0, out.stdout + out.stderr
        pki = dm.make_pki(os.path.join(cls.tmp, "pki"), bits=1024)
        cls.root_certs = pki.root_folder
        cls.rak = os.path.join(cls.tmp, "site.rak")
        dm.make_rak(rae, pki.dir, cls.rak)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def env(cls, image=None):
        return dict(os.environ, TOVRA_FIRMWARE_IMAGE=image or cls.image,
                    TOVRA_RUNTIME_DIR=os.path.join(cls.tmp, "run"),
                    TOVRA_CONFIG=os.path.join(cls.tmp, "absent.conf"))

    @classmethod
    def run_tool(cls, args, image=None, timeout=60, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.run([cls.tool, *args], env=cls.env(image), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=timeout, **kw)

    def connect_args(self):
        return ["connect", "--data", self.data, "--root-certs", self.root_certs, "--login", LOGIN,
                "--rak", self.rak, "--log", os.path.join(self.tmp, "engine.log")]

    def test_password_is_never_taken_from_the_command_line(self):
        out = self.run_tool([*self.connect_args(), "--password", "Passw0rd!"])
        self.assertEqual(out.returncode, 1)
        self.assertIn("the password is not taken from the command line", out.stderr)
        self.assertNotIn("start: requested", out.stdout)

    def test_standard_input_without_a_line(self):
        out = self.run_tool(self.connect_args(), stdin=subprocess.DEVNULL)
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        self.assertIn("password: failed: standard input holds no password line", out.stdout)
        self.assertNotIn("start: requested", out.stdout)

    def test_prompt_without_echo_and_ctrl_c(self):
        # The echo must be off before the prompt shows: the user types as soon as it does. How
        # far apart the two calls run is the scheduler's choice; under strace, each of the tool's
        # ioctls waits first, which holds the two apart long enough to see their order each time.
        asan = [o for o in os.environ.get("ASAN_OPTIONS", "").split(":")
                if o and not o.startswith("detect_leaks=")]
        # strace injects only into the calls it traces (its record goes nowhere); -I3 leaves
        # the Ctrl-C to the tool.
        slow = (["strace", "-f", "-qq", "-I3", "-o", "/dev/null", "-e", "trace=ioctl",
                 "-e", "inject=ioctl:delay_enter=%gs" % SLOW_IOCTL_SECONDS],
                # LeakSanitizer cannot run under ptrace.
                {"ASAN_OPTIONS": ":".join(asan + ["detect_leaks=0"])})
        rows = [("as scheduled", ([], {})), ("terminal calls slowed", slow)]
        for name, (wrapper, env) in rows:
            with self.subTest(name):
                if wrapper and shutil.which(wrapper[0]) is None:
                    self.skipTest("%s is missing (scripts/setup-debian.sh installs it)"
                                  % wrapper[0])
                self.prompt_and_ctrl_c(wrapper, dict(self.env(), **env))

    def prompt_and_ctrl_c(self, wrapper, env):
        master, slave = os.openpty()
        proc = None
        try:
            def own_terminal():
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

            proc = subprocess.Popen([*wrapper, self.tool, *self.connect_args()], env=env,
                                    stdin=slave, stdout=slave, stderr=slave,
                                    start_new_session=True, preexec_fn=own_terminal)
            seen = b""

            def read_until(text, timeout=60):
                nonlocal seen
                deadline = time.monotonic() + timeout
                while text not in seen and time.monotonic() < deadline:
                    ready, _, _ = select.select([master], [], [], 0.2)
                    if ready:
                        try:
                            seen += os.read(master, 4096)
                        except OSError:
                            break
                return text in seen

            self.assertTrue(read_until(b"Password for user01: "), seen)
            self.assertFalse(termios.tcgetattr(slave)[3] & termios.ECHO,
                             "the echo is still on when the prompt shows")
            os.write(master, b"hunter2")
            time.sleep(0.5)
            os.write(master, b"\x03")  # Ctrl-C
            self.assertEqual(proc.wait(30), 1)
            read_until(b"password: interrupted", timeout=5)
            self.assertIn(b"password: interrupted", seen)
            self.assertNotIn(b"hunter2", seen)
            self.assertNotIn(b"start: requested", seen)
            # The terminal echoes again.
            self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO)
        finally:
            if proc is not None and proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)  # the tool and any strace with it
                proc.wait()
            os.close(master)
            os.close(slave)

    def test_missing_or_unusable_identity_says_what_to_do(self):
        absent = os.path.join(self.tmp, "absent-rsmb")
        damaged = os.path.join(self.tmp, "damaged-rsmb")
        with open(damaged, "wb") as f:
            f.write(b"\x00" * 3)
        fresh = os.path.join(self.tmp, "fresh-data")
        rae = os.path.join(self.tmp, "fresh.rae")
        cases = [
            # (image, tool arguments, the failing step, what the hint says)
            (absent, ["setup", "--data", fresh, "--rae", rae], "setup",
             "is missing: the launcher service publishes it when it starts "
             "(start it: systemctl start tovra-access-vpn-launcher)"),
            (absent, self.connect_args(), "profile store",
             "is missing: the launcher service publishes it when it starts "
             "(start it: systemctl start tovra-access-vpn-launcher)"),
            (damaged, self.connect_args(), "profile store",
             "is damaged: the launcher service publishes it anew when it starts "
             "(restart it: systemctl restart tovra-access-vpn-launcher)"),
        ]
        for image, args, step, hint in cases:
            with self.subTest(image=os.path.basename(image), step=step):
                out = self.run_tool(args, image=image, timeout=300)
                self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
                self.assertIn('%s: failed code=255 message="GetSystemFirmwareTable failed' % step,
                              out.stdout)
                self.assertIn("%s: the machine identity %s %s" % (step, image, hint), out.stdout)
        # tovra-sysinfo: the record as it was, then what to do.
        out = subprocess.run([self.sysinfo], env=self.env(absent), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(out.returncode, 1)
        lines = out.stderr.splitlines()
        self.assertTrue(lines[0].startswith(
            "0xff: GetSystemFirmwareTable failed :No such file or directory @"), out.stderr)
        self.assertEqual(lines[1], "tovra-sysinfo: the machine identity %s is missing: the "
                         "launcher service publishes it when it starts (start it: systemctl "
                         "start tovra-access-vpn-launcher)" % absent)


if __name__ == "__main__":
    unittest.main()
