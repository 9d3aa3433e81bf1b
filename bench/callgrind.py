#!/usr/bin/env python3
"""What one small GET costs the gateway in instructions, under callgrind.

Instruction counts do not depend on the machine's load, so a change of the per-request path can
be judged on a shared machine where wall-clock figures swing. Starts the origin (nginx) and QGSvc
under valgrind --tool=callgrind, warms the gateway up (its worker threads, its registry
connections), zeroes the counters, makes N requests (each on a new connection, a few at a time),
and prints the instructions per request, in all and by function (inclusive and exclusive).

    bench/callgrind.py BUILD_DIR [--requests N] [--concurrency C] [--top K] [--keep FILE]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402


def control(pid, *args):
    r = subprocess.run(["callgrind_control", *args, str(pid)], capture_output=True, text=True)
    if r.returncode != 0:
        raise bench.BenchError(f"callgrind_control {' '.join(args)}: {r.stderr.strip() or r.stdout.strip()}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--concurrency", type=int, default=8)
    ap.add_argument("--top", type=int, default=40)
    ap.add_argument("--keep", help="copy the callgrind output file here")
    args = ap.parse_args()
    build = Path(args.build).resolve()
    for tool in ("valgrind", "callgrind_control", "callgrind_annotate"):
        bench.require_program(tool, "valgrind")
    work = Path(tempfile.mkdtemp(prefix="qg-callgrind-"))
    work.chmod(0o755)
    processes = bench.Processes(work)
    out = work / "callgrind.out"
    try:
        origin = bench.Origin(processes, work, 1 << 20)
        gw = bench.Quillgate(processes, work, build,
                             wrapper=["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                                      "--collect-atstart=yes", "--separate-threads=no"])
        url = origin.url("1k")
        bench.run_own_client(url, gw.port, args.concurrency, 200, origin.port)  # warm-up
        time.sleep(0.5)
        control(gw.proc.pid, "-z")
        started = time.monotonic()
        bench.run_own_client(url, gw.port, args.concurrency, args.requests, origin.port)
        time.sleep(0.5)  # the last requests' access lines and bookkeeping
        control(gw.proc.pid, "-d")
        elapsed = time.monotonic() - started
        dumps = sorted(work.glob("callgrind.out*"), key=lambda p: p.stat().st_mtime)
        dump = dumps[-1]
        r = subprocess.run(["callgrind_annotate", "--inclusive=yes", str(dump)],
                           capture_output=True, text=True)
        rx = subprocess.run(["callgrind_annotate", str(dump)], capture_output=True, text=True)
        total = None
        for line in rx.stdout.splitlines():
            if "PROGRAM TOTALS" in line:
                total = int(line.split()[0].replace(",", ""))
        if total is None:
            raise bench.BenchError(f"no totals in {dump}:\n{rx.stdout[-400:]}")
        print(f"{total / args.requests:,.0f} instructions per request "
              f"({args.requests} requests at concurrency {args.concurrency}, {elapsed:.0f} s)")

        def rows(text, title):
            print(f"\n{title} (instructions per request, share of all)")
            shown = 0
            for line in text.splitlines():
                parts = line.split(None, 1)
                if len(parts) != 2 or not parts[0].replace(",", "").isdigit() or "PROGRAM" in line:
                    continue
                ir = int(parts[0].replace(",", ""))
                name = parts[1].split(" [", 1)[0]
                print(f"{ir / args.requests:>10,.0f}  {100 * ir / total:5.1f} %  {name[:150]}")
                shown += 1
                if shown >= args.top:
                    break

        rows(r.stdout, "inclusive")
        rows(rx.stdout, "exclusive")
        if args.keep:
            shutil.copy(dump, args.keep)
    finally:
        processes.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except bench.BenchError as e:
        print(f"callgrind: {e}", file=sys.stderr)
        sys.exit(1)
