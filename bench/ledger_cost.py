#!/usr/bin/env python3
"""CPU per sample of the bridge with the ledger on (the default) against the same bridge with it
off, against the limit loop, and (with --before-build) against a build of the tree before the
ledger, at 10,000 and 50,000 samples/s of 32 bytes, binary: as bench/run_perf.py measures cost
(the real bridge, the load source, a subscriber). The rounds alternate the modes; the median of
each counts.

    tools/toolchain run tools/build -DQUARVEL_BUILD_BENCH=ON
    tools/toolchain run python3 bench/ledger_cost.py [--rounds 5] [--seconds 2] [--rates 10000,50000]
        [--before-build DIR]  (DIR: an earlier tree's build with -DQUARVEL_BUILD_BENCH=ON)
"""
from __future__ import annotations

import argparse
import dataclasses
import os
import platform
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import run_perf  # noqa: E402

SIZE = 32
MODES = ("limit loop", "before", "ledger off", "ledger on")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.environ.get("QUARVEL_BUILD_DIR") or "build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--rates", default="10000,50000")
    parser.add_argument("--before-build", help="the build of the tree to compare with (default: none)")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    log_dir = Path(tempfile.mkdtemp(prefix="quarvel-ledger-"))
    harness = run_perf.Harness(Path(args.build_dir).resolve(), dataclasses.replace(run_perf.FULL), log_dir, args.verbose)
    (log_dir / "before").mkdir()
    before = (run_perf.Harness(Path(args.before_build).resolve(), dataclasses.replace(run_perf.FULL), log_dir / "before",
                               args.verbose) if args.before_build else None)
    modes = [mode for mode in MODES if mode != "before" or before]
    rates = [int(rate) for rate in args.rates.split(",")]
    runs: dict[tuple[int, str], list[float]] = {(rate, mode): [] for rate in rates for mode in modes}
    try:
        for _ in range(args.rounds):
            for rate in rates:
                for mode in modes:
                    os.environ["QUARVEL_BENCH_LEDGER"] = "off" if mode == "ledger off" else "on"
                    measure = {"limit loop": harness.limit_stream, "before": before and before.bridge_stream}.get(
                        mode, harness.bridge_stream)
                    result = measure(SIZE, "binary", rate, args.seconds)
                    if not result.clean:
                        print(f"  {rate}/s {mode}: loss {result.loss} or duplicates {result.duplicates}: "
                              "round left out", file=sys.stderr)
                        continue
                    runs[(rate, mode)].append(result.target_cpu_ns / max(result.sent, 1))
    finally:
        harness.close()
        if before:
            before.close()
    median = {key: sorted(v)[len(v) // 2] for key, v in runs.items() if v}
    print(f"ledger cost, {time.strftime('%Y-%m-%d')}, {platform.node()}, {os.cpu_count()} CPUs, "
          f"{SIZE} bytes binary, {args.rounds} rounds of {args.seconds} s, load average {os.getloadavg()[0]:.1f}")
    for rate in rates:
        for mode in modes:
            figures = runs[(rate, mode)]
            print(f"  {rate:>6}/s {mode:10s} CPU per sample: median {median.get((rate, mode), float('nan')):.0f} ns "
                  f"(rounds: {', '.join(f'{f:.0f}' for f in figures)})")
        on, off, limit, earlier = (median.get((rate, mode)) for mode in ("ledger on", "ledger off", "limit loop", "before"))
        if on and off and limit:
            print(f"  {rate:>6}/s ratio on / off: {on / off:.3f}; on / limit loop: {on / limit:.2f}, "
                  f"off / limit loop: {off / limit:.2f}")
        if on and earlier and limit:
            print(f"  {rate:>6}/s ratio on / before: {on / earlier:.3f} (goal: at most 1.05); "
                  f"before / limit loop: {earlier / limit:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
