#!/usr/bin/env python3
"""Time of the PC environment key setup against `openssl genrsa 4096`, generation factored out.

Each pair runs `tovra-connect setup` (generate, check and store the key, export the .rae) in a
fresh data folder and `openssl genrsa 4096`, one after the other, each as a whole process. The
prime search takes a random time (often one to several seconds), which would drown the rest:
a small preloaded library times OpenSSL's key generation call (EVP_PKEY_generate or
EVP_PKEY_keygen, the outermost one) in both processes, so that each process's time besides
generation is known. The figure is

    (G + median engine time besides generation) / (G + median openssl time besides generation)

with G the median generation time of all runs: the two commands' ratio for one and the same
generation. Raw medians are printed too. Needs a C compiler and the build's tovra-connect; not
root.

  python3 tests/lab/benchmark_envkey.py [--build-dir DIR] [--pairs N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab_connection as lc  # noqa: E402

OPENSSL = shutil.which("openssl") or "openssl"
CC = os.environ.get("CC", "cc")

_SHIM = r'''
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef int (*keygen_fn)(EVP_PKEY_CTX*, EVP_PKEY**);

static __thread int depth;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static int timed(const char* name, EVP_PKEY_CTX* ctx, EVP_PKEY** key)
{
    keygen_fn real = (keygen_fn)dlsym(RTLD_NEXT, name);
    if (!real) return -2;
    double start = now();
    ++depth;
    int rc = real(ctx, key);
    --depth;
    const char* log = getenv("TOVRA_BENCH_GENERATION_LOG");
    if (depth == 0 && log) {
        int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dprintf(fd, "%.6f\n", now() - start);
            close(fd);
        }
    }
    return rc;
}

int EVP_PKEY_generate(EVP_PKEY_CTX* ctx, EVP_PKEY** key) { return timed("EVP_PKEY_generate", ctx, key); }
int EVP_PKEY_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY** key) { return timed("EVP_PKEY_keygen", ctx, key); }
'''


class BenchmarkError(Exception):
    pass


def firmware_image(seed: int) -> bytes:
    """A firmware table image with a system information structure whose UUID comes from seed:
    the engine's machine key is derived from it."""
    sysinfo = bytearray(27)
    sysinfo[0], sysinfo[1], sysinfo[2] = 1, 27, 1
    for i in range(16):
        sysinfo[8 + i] = (seed + i * 7 + 1) & 0xff
    sysinfo[24] = 6
    table = bytes(sysinfo) + b"\0\0" + b"\x7f\x04\x02\x00" + b"\0\0"
    return bytes([0, 3, 4, 0]) + len(table).to_bytes(4, "little") + table


def build_shim(folder: str) -> str:
    source = os.path.join(folder, "gentime.c")
    library = os.path.join(folder, "gentime.so")
    with open(source, "w") as f:
        f.write(_SHIM)
    out = subprocess.run([CC, "-shared", "-fPIC", "-O2", "-o", library, source, "-ldl"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise BenchmarkError("cannot build the timing library:\n" + out.stderr)
    return library


def timed_run(argv, env, log: str) -> tuple:
    """(whole time, generation time) of one process."""
    if os.path.exists(log):
        os.remove(log)
    start = time.monotonic()
    out = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    total = time.monotonic() - start
    if out.returncode != 0:
        raise BenchmarkError("%s failed (%d):\n%s" % (argv[0], out.returncode, out.stdout))
    try:
        with open(log) as f:
            times = [float(x) for x in f.read().split()]
    except FileNotFoundError:
        times = []
    if len(times) != 1:
        raise BenchmarkError("%s: expected one timed key generation, saw %d" % (argv[0], len(times)))
    return total, times[0]


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build-dir", help="build folder (default: see lab_connection.find_build_dir)")
    p.add_argument("--pairs", type=int, default=21, help="pairs of runs (default 21)")
    args = p.parse_args()
    if args.pairs < 1:
        p.error("--pairs must be at least 1")
    try:
        tool = os.path.join(lc.find_build_dir(args.build_dir), lc.TOOL)
    except lc.LabError as e:
        print("benchmark: %s" % e, file=sys.stderr)
        return 1

    engine, engine_gen, plain, plain_gen = [], [], [], []
    try:
        with tempfile.TemporaryDirectory(prefix="tovra-bench-envkey-") as tmp:
            os.chmod(tmp, 0o700)
            shim = build_shim(tmp)
            image = os.path.join(tmp, "rsmb")
            with open(image, "wb") as f:
                f.write(firmware_image(0x5a))
            log = os.path.join(tmp, "generation.log")
            env = dict(os.environ, LD_PRELOAD=shim, TOVRA_BENCH_GENERATION_LOG=log,
                       TOVRA_FIRMWARE_IMAGE=image, TOVRA_RUNTIME_DIR=tmp,
                       TOVRA_CONFIG=os.path.join(tmp, "absent.conf"))
            for i in range(args.pairs):
                data = os.path.join(tmp, "data-%d" % i)
                os.mkdir(data, 0o700)
                t, g = timed_run([tool, "setup", "--data", data, "--rae", os.path.join(tmp, "pc.rae")],
                                 env, log)
                engine.append(t)
                engine_gen.append(g)
                shutil.rmtree(data)
                pem = os.path.join(tmp, "genrsa.pem")
                t, g = timed_run([OPENSSL, "genrsa", "-out", pem, "4096"], env, log)
                plain.append(t)
                plain_gen.append(g)
                os.remove(pem)
                print("  pair %d/%d: engine %.3f s (generation %.3f s), openssl %.3f s "
                      "(generation %.3f s)" % (i + 1, args.pairs, engine[-1], engine_gen[-1],
                                               plain[-1], plain_gen[-1]), flush=True)
    except BenchmarkError as e:
        print("benchmark: %s" % e, file=sys.stderr)
        return 1

    med = statistics.median
    engine_rest = med([t - g for t, g in zip(engine, engine_gen)])
    plain_rest = med([t - g for t, g in zip(plain, plain_gen)])
    generation = med(engine_gen + plain_gen)
    print("engine (tovra-connect setup): median %.3f s, besides generation %.3f s"
          % (med(engine), engine_rest))
    print("openssl genrsa 4096:          median %.3f s, besides generation %.3f s"
          % (med(plain), plain_rest))
    print("median generation time %.3f s; raw ratio of medians %.2f"
          % (generation, med(engine) / med(plain)))
    print("ratio engine/openssl, generation factored out: %.2f"
          % ((generation + engine_rest) / (generation + plain_rest)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
