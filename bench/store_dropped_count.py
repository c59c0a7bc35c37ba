#!/usr/bin/env python3
"""quarvel_store_dropped_total against the samples really lost through a WAN cut, on the topology
of examples/nats with a small edge stream: prints the two figures, asserts nothing.

    tools/toolchain run python3 bench/store_dropped_count.py [--cut 30] [--rate 1000] [--max-bytes 1048576]

A gateway with one bridge publishes --rate samples/s of 8 bytes, acknowledged, into an edge stream
of --max-bytes; the leaf connection is cut for --cut seconds (the stream removes what the centre
never gets), restored, and once the centre has caught up and the PLC is silent the edge's last
sequence less what the central stream holds is what was really lost.
"""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOP))
from testkit.campaigns.harness import use_built_module  # noqa: E402

use_built_module()
from testkit.gateway import GatewayProcess, plant_toml  # noqa: E402
from testkit.helpers import free_udp_port  # noqa: E402
from testkit.nats_server import free_tcp_port  # noqa: E402
from testkit.simplc_process import SimPlcProcess, pick_address  # noqa: E402
from testkit.store_topology import StoreTopology  # noqa: E402

POLLS_S = 12  # two of the gateway's store polls (5 s) after the last sample


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cut", type=float, default=30.0, help="seconds the WAN is cut")
    parser.add_argument("--rate", type=int, default=1000, help="samples/s")
    parser.add_argument("--max-bytes", type=int, default=1 << 20, help="the edge stream's max_bytes")
    args = parser.parse_args()
    with StoreTopology(edge_stream={"max_bytes": args.max_bytes}) as topology, \
            SimPlcProcess(address=pick_address(), t2o_size=8) as plc:
        name, central = topology.edge_stream["name"], topology.central_stream["name"]
        bridge = {"name": "line1", "plc_address": plc.address, "nats_subject": "plant.line1", "t2o_size": 8,
                  "rpi": 1_000_000 // args.rate, "port": free_udp_port(), "connection_timeout_multiplier": 7}
        store = {"url": topology.edge.url, "stream": name, "subjects": ["plant.>"], "max_age": "7d",
                 "max_bytes": args.max_bytes, "domain": "edge", "central_domain": "hub", "central_stream": central}
        with GatewayProcess(plant_toml(None, [bridge], metrics_port=free_tcp_port(), store=store)) as gateway:
            # Long enough for the stream to be full in normal running: it removes what the centre took.
            full = 2 * args.max_bytes // 100
            gateway.wait_metric("quarvel_samples_published_total", "line1", lambda v: v >= full, timeout=600)
            topology.wait_forwarded()
            topology.cut()
            time.sleep(args.cut)  # the cut itself
            topology.restore()
            gateway.wait_log(f"Store stream {name}: the centre answers again", timeout=300)
            plc.stop()
            gateway.wait_metric("quarvel_store_pending", name, lambda v: v == 0, timeout=300)
            time.sleep(POLLS_S)  # the polls that judge the last removals
            edge, centre = topology.edge_state(), topology.central_state()
            counted = gateway.metrics()[("quarvel_store_dropped_total", name)]
    print(f"cut {args.cut:g} s at {args.rate}/s, edge stream {args.max_bytes} bytes: edge last_seq "
          f"{edge['last_seq']}, central stream {centre['messages']}, really lost "
          f"{edge['last_seq'] - centre['messages']}, counted {counted:.0f}")


if __name__ == "__main__":
    main()
