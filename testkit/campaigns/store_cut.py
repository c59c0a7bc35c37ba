"""A long WAN cut on the store-and-forward topology of examples/nats: a bridge publishes
1,000 samples/s to the edge server while its leaf connection to the central cluster is down for
--minutes, then the central stream catches up; every sample must be there once, in order.

    tools/toolchain run python3 -m testkit.campaigns.store_cut [--minutes 60]
"""
from __future__ import annotations

import sys
import time

from testkit.helpers import SUBJECT, StderrLog, free_udp_port, simulated_plcs, wait_until

from .harness import campaign_main

RATE = 1000


def run(minutes: float, *, log: StderrLog, timeout: float = 3600.0) -> dict:
    from testkit.bridge_process import BridgeProcess
    from testkit.store_topology import StoreTopology

    with StoreTopology() as topology, simulated_plcs(t2o_size=8, first_timeout=5) as start_plc:
        bridge = BridgeProcess(start_plc().address, topology.edge.url, SUBJECT, t2o_size=8, rpi=1_000_000 // RATE,
                               port=free_udp_port(), connection_timeout_multiplier=7,
                               nats_options={"acknowledged": True}).start()
        try:
            wait_until(lambda: topology.central_state()["messages"] >= RATE, 60, "samples at the centre", 0.25)
            topology.cut()
            time.sleep(minutes * 60)
            held = topology.edge_state()["messages"] - topology.central_state()["messages"]
            topology.restore()
            restored = time.monotonic()
            wait_until(lambda: topology.central_state()["messages"] >= topology.edge_state()["messages"] - RATE,
                       timeout, "catch-up", 0.25)
            caught_up_s = time.monotonic() - restored
            bridge.stop()
            counts = bridge.counts()
            # The bridge logs in its own process: its lines go to this one's log (--log keeps them).
            sys.stderr.write("".join(line + "\n" for line in bridge.log))
        finally:
            bridge.close()
        topology.wait_forwarded(timeout)
        summary = topology.central_tally().summary(SUBJECT)
    return {"publishing": "acknowledged", "cut_min": minutes,
            "held_at_edge_at_restore": held, "caught_up_s": caught_up_s,
            "catch_up_rate_per_s": held / caught_up_s, "received": counts["received"],
            "published": counts["published"], "eip_reconnects": counts["reconnects"],
            **{f"centre_{key}": value for key, value in summary.items()},
            "exactly_once": (summary["stored"] == counts["published"] and summary["missing"] == 0
                             and summary["doubled"] == 0 and summary["out_of_order"] == 0),
            "log_levels": log.levels()}


if __name__ == "__main__":
    campaign_main(__doc__, run, "WAN cut of {minutes:g} min",
                  ("--minutes", dict(type=float, default=60.0, help="minutes without the leaf connection")))
