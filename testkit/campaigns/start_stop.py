"""start and stop, over and over, on one bridge object: every start must open, every stop must
close (the PLC is left with no connection), and descriptors, threads and memory stay flat.

    tools/toolchain run python3 -m testkit.campaigns.start_stop [--cycles 1000]
"""
from __future__ import annotations

import time

from testkit.helpers import StderrLog, is_counter_sample, make_bridge, settle, take_all, wait_until

from .harness import Growth, campaign_main, campaign_plc, print_figures

SUBJECT = "campaign.startstop"
T2O_SIZE = 8


def run(cycles: int, *, warmup: int = 5, log: StderrLog, timeout: float = 30.0) -> dict:
    from testkit.nats_server import NatsServer
    from testkit.nats_subscriber import NatsSubscriber

    started = time.monotonic()
    failed_starts = delivered = corrupt = 0
    cycle_seconds = []
    with NatsServer() as nats, NatsSubscriber(nats.url, SUBJECT) as subscriber, \
            campaign_plc(t2o_size=T2O_SIZE, first_timeout=3) as plc:
        bridge = make_bridge(plc.address, nats.url, SUBJECT, t2o_size=T2O_SIZE)
        growth = None
        for cycle in range(warmup + cycles):
            if cycle == warmup:
                growth = Growth.start()
            began = time.monotonic()
            received = bridge.get_received_count()
            if not bridge.start():
                failed_starts += 1
                continue
            # One sample through the whole path each cycle, so every start is a working one.
            wait_until(lambda: bridge.get_received_count() > received, timeout, f"a sample in cycle {cycle}",
                       interval=0.001)
            bridge.stop()
            cycle_seconds.append(time.monotonic() - began)
            payloads = take_all(subscriber)
            delivered += len(payloads)
            corrupt += sum(1 for payload in payloads if not is_counter_sample(payload, T2O_SIZE))
            if growth:
                growth.sample()
        payloads = settle(subscriber)
        delivered += len(payloads)
        corrupt += sum(1 for payload in payloads if not is_counter_sample(payload, T2O_SIZE))
        closes = plc.forward_closes()
        figures = {
            "cycles": cycles,
            "seconds": time.monotonic() - started,
            "failed_starts": failed_starts,
            "cycle_ms_median": 1000 * sorted(cycle_seconds)[len(cycle_seconds) // 2],
            "cycle_ms_max": 1000 * max(cycle_seconds),
            "received": bridge.get_received_count(),
            "published": bridge.get_published_count(),
            "delivered": delivered,
            "corrupt_samples": corrupt,
            "plc_forward_opens": len(plc.forward_opens()),
            "plc_forward_closes_accepted": sum(1 for c in closes if c["result"]["general"] == 0),
            "plc_open_connections_after": len(plc.state()["connections"]),
        }
    figures.update(growth.as_dict())
    figures["log_levels"] = log.levels()
    return figures


if __name__ == "__main__":
    campaign_main(__doc__, run, "start and stop, {cycles} cycles",
                  ("--cycles", dict(type=int, default=1000)))
