#!/usr/bin/env python3
"""The log of one bridge whose PLC is switched off while it runs: counts the bridge's lines in the
outage's first minute and after it, and extrapolates to an hour (the first minute as it was, the
rest at the rate that followed), at the plant's log level.

    tools/toolchain run python3 bench/outage_log_volume.py [--seconds 180] [--level info]
"""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "gateway"))

from plant_parts import T2O_SIZE, bridge_entry  # noqa: E402
from testkit.gateway import GatewayProcess, plant_toml  # noqa: E402
from testkit.nats_server import NatsServer  # noqa: E402
from testkit.simplc_process import SimPlcProcess, pick_address  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=180.0, help="at least 120")
    parser.add_argument("--level", default="info")
    args = parser.parse_args()
    with NatsServer() as nats, SimPlcProcess(address=pick_address(), t2o_size=T2O_SIZE) as plc:
        plant = plant_toml(nats.url, [bridge_entry("off", plc.address)], log_level=args.level)
        with GatewayProcess(plant) as gateway:
            gateway.wait_log(r"\[gateway\] Every bridge had its first attempt", timeout=60)
            mark = len(gateway.log())
            plc.stop()
            time.sleep(60.0)
            minute = len(gateway.log())
            time.sleep(args.seconds - 60.0)
            log = gateway.log()
    first = sum("[off]" in line for line in log[mark:minute])
    rest = sum("[off]" in line for line in log[minute:])
    hour = first + rest * 3540 / (args.seconds - 60.0)
    print(f"level {args.level}: {first} lines in the first minute of the PLC off, {rest} in the "
          f"{args.seconds - 60.0:.0f} s after it: about {hour:.0f} lines in an hour")


if __name__ == "__main__":
    main()
