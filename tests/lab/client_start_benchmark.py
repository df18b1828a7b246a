#!/usr/bin/python3
"""Benchmark: the client's start until its form lists 140 stored definitions, against a bare Qt
window with a list of 140 entries started the same way (offscreen), alternating, median of the
runs. Prints both medians and their ratio. Run as root (publishes a firmware image for the keys):

  python3 tests/lab/client_start_benchmark.py --build-dir build [--runs 9] [--count 140]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import definition_maker as dm  # noqa: E402


def run(argv, env, check=True):
    out = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         timeout=900)
    if check and out.returncode != 0:
        raise SystemExit("%s failed:\n%s%s" % (argv[0], out.stdout, out.stderr))
    return out.stdout


def ms(text):
    for line in text.splitlines():
        if line.startswith("ms: "):
            return float(line[4:])
    raise SystemExit("no time in: " + text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--count", type=int, default=140)
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    bench = os.path.join(build, "tests", "lab", "tovra-client-start-bench")
    tool = os.path.join(build, "src", "tools", "tovra-connect")
    sysinfo = os.path.join(build, "src", "tools", "tovra-sysinfo")
    work = tempfile.mkdtemp(prefix="tovra-client-bench-")
    try:
        for name in ("data", "run", "raks"):
            os.mkdir(os.path.join(work, name), 0o700)
        run([sysinfo, "--publish", os.path.join(work, "rsmb")], os.environ.copy())
        pki = dm.make_pki(os.path.join(work, "pki"), bits=2048)
        with open(os.path.join(work, "client.conf"), "w") as f:
            f.write("[tovra-access]\r\nLicensePath=/nonexistent\r\nRootCertDirPath=%s\r\n" % pki.root_folder)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen",
                   TOVRA_DATA_DIR=os.path.join(work, "data"), TOVRA_CONFIG=os.path.join(work, "client.conf"),
                   TOVRA_FIRMWARE_IMAGE=os.path.join(work, "rsmb"), XDG_RUNTIME_DIR=os.path.join(work, "run"))
        rae = os.path.join(work, "pc.rae")
        run([tool, "setup", "--data", env["TOVRA_DATA_DIR"], "--rae", rae], env)
        print("making %d definitions ..." % args.count, flush=True)
        for i in range(args.count):
            dm.make_rak(rae, pki.dir, os.path.join(work, "raks", "%03d.rak" % i), box_id="TB%010d" % i,
                        company_name="株式会社サンプル%03d" % i, site_name="拠点%d" % i)
        out = subprocess.run([bench, "--import", os.path.join(work, "raks")], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        print(out.stdout.strip()[-2000:], flush=True)
        client, reference = [], []
        for _ in range(args.runs):
            client.append(ms(run([bench, "--measure", str(args.count)], env)))
            reference.append(ms(run([bench, "--reference", str(args.count)], env)))
        c, r = statistics.median(client), statistics.median(reference)
        print("client start to a list of %d: median %.1f ms (runs %s)" % (args.count, c, client))
        print("bare Qt window with a list of %d: median %.1f ms (runs %s)" % (args.count, r, reference))
        print("ratio %.2f" % (c / r))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
