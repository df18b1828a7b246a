#!/usr/bin/python3
"""Stand-in for resolvectl in the launcher's tests.

Appends its arguments, joined by blanks, as one line to $STUB_DIR/resolvectl.txt.
Exits with status 1 when its command (the first argument) is $STUB_RESOLVECTL_FAIL.
With $STUB_MARK_TERM set, a line written after the OpenVPN stand-in got SIGTERM
($STUB_DIR/term exists) starts with "[ended] ".

Like resolved it keeps each link's settings, in $STUB_DIR/links/<link> ("dns ...",
"domain ...", "default-route ..." lines; gone after "revert"). "dns LINK" and
"domain LINK" without values only ask: they print "Link N (LINK): values" as resolvectl
does and are not appended to resolvectl.txt.

With $STUB_RECORD_FILE set, the first call of each command that sets a link's values saves
that file as it is at that moment in $STUB_DIR/record-at-<command> ("" when it does
not exist), so a test sees what was noted before the change was made.
"""
import os
import socket
import sys

stub_dir = os.environ["STUB_DIR"]
args = sys.argv[1:]
command = args[0] if args else ""
failed = command == os.environ.get("STUB_RESOLVECTL_FAIL")
links = os.path.join(stub_dir, "links")


def settings(link):
    try:
        with open(os.path.join(links, link)) as f:
            return dict(line.rstrip("\n").split(" ", 1) for line in f if " " in line)
    except FileNotFoundError:
        return {}


if command in ("dns", "domain") and len(args) == 2:
    if failed:
        sys.exit(1)
    link = args[1]
    try:
        index = socket.if_nametoindex(link)
    except OSError:
        print("Failed to resolve interface \"%s\": No such device" % link, file=sys.stderr)
        sys.exit(1)
    print(("Link %d (%s): %s" % (index, link, settings(link).get(command, ""))).rstrip())
    sys.exit(0)

record_file = os.environ.get("STUB_RECORD_FILE")
saved = os.path.join(stub_dir, "record-at-" + command)
if record_file and len(args) > 2 and not os.path.exists(saved):
    try:
        with open(record_file) as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    with open(saved, "w") as f:
        f.write(text)

mark = "[ended] " if os.environ.get("STUB_MARK_TERM") and os.path.exists(os.path.join(stub_dir, "term")) else ""
with open(os.path.join(stub_dir, "resolvectl.txt"), "a") as f:
    f.write(mark + " ".join(args) + "\n")
if failed:
    sys.exit(1)
if command == "revert" and len(args) == 2:
    try:
        os.unlink(os.path.join(links, args[1]))
    except FileNotFoundError:
        pass
elif command in ("dns", "domain", "default-route") and len(args) > 2:
    os.makedirs(links, exist_ok=True)
    kept = settings(args[1])
    kept[command] = " ".join(args[2:])
    with open(os.path.join(links, args[1]), "w") as f:
        f.write("".join("%s %s\n" % item for item in kept.items()))
