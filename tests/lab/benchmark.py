#!/usr/bin/env python3
"""Connection time of the engine against a plain openvpn client, in one run on the test site.

The engine's time runs from QelConnMgr_StartConn to its connected result (bind through the
broker, OpenVPN through the launcher service, the tunnel's address, the last-login exchange
with the tovra-box), less the fixed five-second wait in which the user may cancel. The plain
client's time runs from its start to "Initialization Sequence Completed", with the launcher's
options against the same server. Prints both and their ratio. Needs root.

  python3 tests/lab/benchmark.py [--build-dir DIR]
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab_connection as lc  # noqa: E402
import lab_site  # noqa: E402


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build-dir", help="build folder (default: see lab_connection.find_build_dir)")
    args = p.parse_args()
    if os.geteuid() != 0:
        print("benchmark: needs root", file=sys.stderr)
        return 1
    with lc.Lab(args.build_dir) as lab:
        run = lab.connect()
        rc = run.wait(180)
        line = run.find("start: connected")
        if line is None:
            print(run.output(), file=sys.stderr)
            print("benchmark: the engine did not connect (exit status %d)" % rc, file=sys.stderr)
            return 1
        total = lc.event_time(line)
        engine = total - lc.WAIT_SECONDS

        with tempfile.TemporaryDirectory(prefix="bench-", dir=lab.workdir) as tmp:
            bundle = lab.site.make_client_bundle(os.path.join(tmp, "client.p12"))
            plain = lab_site.time_plain_connect(lab.site, bundle, redirect=True)

    print("engine:        %.3f s  (QelConnMgr_StartConn to the connected result: %.3f s, "
          "less the %.0f s wait)" % (engine, total, lc.WAIT_SECONDS))
    print("plain openvpn: %.3f s  (start to \"Initialization Sequence Completed\")" % plain)
    print("ratio engine/plain: %.2f" % (engine / plain))
    return 0


if __name__ == "__main__":
    sys.exit(main())
