#!/usr/bin/python3
"""Stand-in for resolvectl in the launcher's tests.

Appends its arguments, joined by blanks, as one line to $STUB_DIR/resolvectl.txt.
Exits with status 1 when its command (the first argument) is $STUB_RESOLVECTL_FAIL.
"""
import os
import sys

with open(os.path.join(os.environ["STUB_DIR"], "resolvectl.txt"), "a") as f:
    f.write(" ".join(sys.argv[1:]) + "\n")
command = sys.argv[1] if len(sys.argv) > 1 else ""
sys.exit(1 if command == os.environ.get("STUB_RESOLVECTL_FAIL") else 0)
