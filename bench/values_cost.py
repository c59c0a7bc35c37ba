#!/usr/bin/env python3
"""CPU per sample of the bridge with a values document per sample (a 20-field layout) against the
plain bridge, at 10,000 samples/s of 32 bytes, binary: the real bridge, the load source and a
subscriber of the raw subject, as bench/run_perf.py measures cost. The rounds alternate the two;
the median of each counts.

    tools/toolchain run tools/build -DQUARVEL_BUILD_BENCH=ON
    tools/toolchain run python3 bench/values_cost.py [--rounds 5] [--seconds 2] [--rate 10000]
"""
from __future__ import annotations

import argparse
import dataclasses
import json
import os
import platform
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import run_perf  # noqa: E402
from testkit.layouts import device_block_layout  # noqa: E402

SIZE = 32


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.environ.get("QUARVEL_BUILD_DIR") or "build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--rate", type=int, default=10_000)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    build_dir = Path(args.build_dir).resolve()
    harness = run_perf.Harness(build_dir, dataclasses.replace(run_perf.FULL), Path(tempfile.mkdtemp(prefix="quarvel-values-")),
                               args.verbose)
    layout = json.dumps(device_block_layout())
    runs: dict[str, list[float]] = {"plain": [], "values": []}
    try:
        for _ in range(args.rounds):
            for mode in runs:
                harness.values_layout = layout if mode == "values" else None
                result = harness.bridge_stream(SIZE, "binary", args.rate, args.seconds)
                if not result.clean:
                    print(f"  {mode}: loss {result.loss} or duplicates {result.duplicates}: round left out",
                          file=sys.stderr)
                    continue
                runs[mode].append(result.target_cpu_ns / max(result.sent, 1))
    finally:
        harness.close()
    median = {mode: sorted(v)[len(v) // 2] for mode, v in runs.items() if v}
    print(f"values cost, {time.strftime('%Y-%m-%d')}, {platform.node()}, {os.cpu_count()} CPUs, "
          f"{args.rate}/s x {SIZE} bytes binary, {args.rounds} rounds of {args.seconds} s")
    for mode, figures in runs.items():
        print(f"  {mode:7s} bridge CPU per sample: median {median.get(mode, float('nan')):.0f} ns "
              f"(rounds: {', '.join(f'{f:.0f}' for f in figures)})")
    if "plain" in median and "values" in median:
        print(f"  ratio values / plain: {median['values'] / median['plain']:.2f} (goal: at most 1.30)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
