#!/usr/bin/env python3
"""A large plant's stop through quarvel-gateway: SIGTERM some seconds into its start. Prints how
many bridge processes had been spawned, how long the gateway took to exit, and whether any
bridge process outlived it.

    tools/toolchain run python3 bench/gateway_stop.py [--bridges 1000] [--after 3]

The bridges point at an address where no PLC answers (local ports 30000 and up, never bound), so
only the gateway's own work counts.
"""
from __future__ import annotations

import argparse
import re
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from testkit.gateway import GatewayProcess, child_pids, plant_toml  # noqa: E402
from testkit.nats_server import NatsServer  # noqa: E402
from testkit.simplc_process import pick_address  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bridges", type=int, default=1000)
    parser.add_argument("--after", type=float, default=3.0, help="seconds after the start line")
    args = parser.parse_args()
    address = pick_address()
    with NatsServer() as nats:
        bridges = [{"name": f"b{i}", "plc_address": address, "nats_subject": f"bench.b{i}",
                    "port": 30000 + i} for i in range(args.bridges)]
        with GatewayProcess(plant_toml(nats.url, bridges)) as gateway:
            gateway.wait_log(rf"Starting {args.bridges} bridges", timeout=120)
            time.sleep(args.after)
            children = child_pids(gateway.pid)
            began = time.monotonic()
            gateway.signal(signal.SIGTERM)
            status = gateway.proc.wait(timeout=120)
            took = time.monotonic() - began
            time.sleep(1)
            left = [pid for pid in children if Path(f"/proc/{pid}").exists()]
            spawned = [line for line in gateway.log() if "Stop requested while spawning" in line]
            count = re.search(r"spawning: (\d+)", spawned[0])[1] if spawned else f"all {args.bridges}"
    print(f"{args.bridges} bridges, SIGTERM {args.after:.0f} s into the start: {count} spawned, "
          f"exit status {status} after {took:.1f} s, {len(left)} bridge processes left")


if __name__ == "__main__":
    main()
