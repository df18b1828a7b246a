#!/usr/bin/python3
"""Stand-in for resolvectl in the launcher's tests.

Appends its arguments, joined by blanks, as one line to $STUB_DIR/resolvectl.txt.
Exits with status 1 when its command (the first argument) is $STUB_RESOLVECTL_FAIL.
With $STUB_MARK_TERM set, a line written after the OpenVPN stand-in got SIGTERM
($STUB_DIR/term exists) starts with "[ended] ".
"""
import os
import sys

stub_dir = os.environ["STUB_DIR"]
mark = "[ended] " if os.environ.get("STUB_MARK_TERM") and os.path.exists(os.path.join(stub_dir, "term")) else ""
with open(os.path.join(stub_dir, "resolvectl.txt"), "a") as f:
    f.write(mark + " ".join(sys.argv[1:]) + "\n")
command = sys.argv[1] if len(sys.argv) > 1 else ""
sys.exit(1 if command == os.environ.get("STUB_RESOLVECTL_FAIL") else 0)
