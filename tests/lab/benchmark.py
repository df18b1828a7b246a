#!/usr/bin/env python3
"""Connection time of the engine against a plain openvpn client, in one run on the test site.

The engine's time runs from QelConnMgr_StartConn to its connected result (bind through the
broker, OpenVPN through the launcher service, the tunnel's address, the last-login exchange
with the tovra-box), less the 5.5 s of fixed pauses: the five-second wait in which the user
may cancel and the launcher's half-second pause before it answers. The plain client's time
runs from its start to "Initialization Sequence Completed", with the launcher's options
against the same server. Each run times both, one after the other; the figure is the median
of the runs' ratios engine/plain. With --auth-delay the server takes that much longer to
check credentials (a distant server); each delay given is measured in turn on the same site.
Needs root.

  python3 tests/lab/benchmark.py [--build-dir DIR] [--runs N] [--auth-delay S [S ...]]
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab_connection as lc  # noqa: E402
import lab_site  # noqa: E402

LAUNCHER_PAUSE = 0.5  # the launcher's pause before its reply to an exec request
FIXED_PAUSES = lc.WAIT_SECONDS + LAUNCHER_PAUSE


class BenchmarkError(Exception):
    pass


def engine_connect(lab: lc.Lab) -> float:
    """StartConn to the connected result, less the fixed pauses; the engine disconnects and
    ends afterwards, and no OpenVPN of it is left when this returns."""
    run = lab.connect()
    rc = run.wait(180)
    line = run.find("start: connected")
    if line is None:
        raise BenchmarkError("the engine did not connect (exit status %d):\n%s\n%s"
                             % (rc, run.output(), lab.engine_log()[-4000:]))
    deadline = time.monotonic() + 30
    while lab.openvpn_pids():
        if time.monotonic() > deadline:
            raise BenchmarkError("the engine's OpenVPN still runs after the disconnect")
        time.sleep(0.1)
    return lc.event_time(line) - FIXED_PAUSES


def measure(lab: lc.Lab, bundle: str, delay: float, runs: int) -> dict:
    lab.site.set_auth_delay(delay)
    engine, plain, ratios = [], [], []
    for i in range(runs):
        e = engine_connect(lab)
        p = lab_site.time_plain_connect(lab.site, bundle, redirect=True)
        engine.append(e)
        plain.append(p)
        ratios.append(e / p)
        print("  auth delay %.1f s, run %d/%d: engine %.3f s, plain %.3f s, ratio %.2f"
              % (delay, i + 1, runs, e, p, e / p), flush=True)
    return {"delay": delay, "engine": statistics.median(engine), "plain": statistics.median(plain),
            "ratio": statistics.median(ratios), "ratios": ratios}


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build-dir", help="build folder (default: see lab_connection.find_build_dir)")
    p.add_argument("--runs", type=int, default=5, help="runs for each delay (default 5)")
    p.add_argument("--auth-delay", type=float, nargs="+", default=[0.0, 0.6], metavar="S",
                   help="extra seconds the server takes to check credentials (default: 0 0.6)")
    args = p.parse_args()
    if args.runs < 1:
        p.error("--runs must be at least 1")
    if any(d < 0 for d in args.auth_delay):
        p.error("--auth-delay must not be negative")
    if os.geteuid() != 0:
        print("benchmark: needs root", file=sys.stderr)
        return 1
    results = []
    try:
        with lc.Lab(args.build_dir) as lab:
            with tempfile.TemporaryDirectory(prefix="bench-", dir=lab.workdir) as tmp:
                bundle = lab.site.make_client_bundle(os.path.join(tmp, "client.p12"))
                for delay in args.auth_delay:
                    results.append(measure(lab, bundle, delay, args.runs))
    except (BenchmarkError, lc.LabError, lab_site.SiteError) as e:
        print("benchmark: %s" % e, file=sys.stderr)
        return 1

    print("engine: QelConnMgr_StartConn to the connected result, less %.1f s of fixed pauses"
          % FIXED_PAUSES)
    print("plain:  a plain openvpn client from its start to \"Initialization Sequence Completed\"")
    for r in results:
        print("auth delay %.1f s: median engine %.3f s, median plain %.3f s, "
              "median ratio engine/plain %.2f (%d runs, ratios %s)"
              % (r["delay"], r["engine"], r["plain"], r["ratio"], len(r["ratios"]),
                 " ".join("%.2f" % x for x in r["ratios"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
