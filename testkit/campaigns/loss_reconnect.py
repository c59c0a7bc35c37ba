"""Loss and reconnection, over and over: the PLC forgets the connection, times it out or power
cycles, and the running bridge must notice, re-open and carry on, with its descriptors,
threads and memory flat and every received sample published and delivered.

    tools/toolchain run python3 -m testkit.campaigns.loss_reconnect [--cycles 200]
"""
from __future__ import annotations

import time

from testkit.helpers import StderrLog, is_counter_sample, make_bridge, settle, take_all, wait_until

from .harness import Growth, campaign_main, campaign_plc, print_figures

SUBJECT = "campaign.loss"
T2O_SIZE = 8


def _lose(plc, kind: str) -> None:
    if kind == "forgotten":
        plc.drop_all()          # the PLC forgets it: no more data, the Forward Close is refused
    elif kind == "power_cycle":
        plc.restart(down_s=0)   # sessions reset too: the Forward Close needs a new session
    else:
        plc.pause()             # production stops: the PLC keeps the connection until closed


def run(cycles: int, *, warmup: int = 3, log: StderrLog, timeout: float = 30.0) -> dict:
    from testkit.nats_server import NatsServer
    from testkit.nats_subscriber import NatsSubscriber

    kinds = ("forgotten", "timed_out", "power_cycle")
    started = time.monotonic()
    delivered = corrupt = 0

    def consume(payloads: list[bytes]) -> None:
        nonlocal delivered, corrupt
        delivered += len(payloads)
        corrupt += sum(1 for payload in payloads if not is_counter_sample(payload, T2O_SIZE))

    with NatsServer() as nats, NatsSubscriber(nats.url, SUBJECT) as subscriber, \
            campaign_plc(t2o_size=T2O_SIZE, first_timeout=3) as plc:
        # Loss after (4 << 3) x 10 ms = 320 ms of silence.
        bridge = make_bridge(plc.address, nats.url, SUBJECT, t2o_size=T2O_SIZE, connection_timeout_multiplier=3)
        if not bridge.start():
            raise RuntimeError("the bridge did not start")
        # A connection lost before its first datagram is only noticed after the CIP initial 10 s.
        wait_until(lambda: bridge.get_received_count() > 5, timeout, "first samples")
        growth = None
        recovery: dict[str, list[float]] = {kind: [] for kind in kinds}
        for cycle in range(warmup + cycles):
            if cycle == warmup:
                growth = Growth.start()
            kind = kinds[cycle % len(kinds)]
            reconnects = bridge.get_reconnect_count()
            lost_at = time.monotonic()
            _lose(plc, kind)
            if kind == "timed_out":
                # The new connection gets no data either until production resumes.
                wait_until(lambda: bridge.get_reconnect_count() > reconnects, timeout, "reconnection")
                plc.resume()
            received = bridge.get_received_count()
            wait_until(lambda: bridge.get_reconnect_count() > reconnects
                       and bridge.get_received_count() > received + 20, timeout, f"data after loss {cycle}")
            recovery[kind].append(time.monotonic() - lost_at)
            consume(take_all(subscriber))
            if growth:
                growth.sample()
        running = bridge.is_running()
        bridge.stop()
        consume(settle(subscriber))
        figures = {
            "cycles": cycles,
            "seconds": time.monotonic() - started,
            "still_running_at_end": running,
            "reconnects": bridge.get_reconnect_count(),
            "received": bridge.get_received_count(),
            "published": bridge.get_published_count(),
            "delivered": delivered,
            "corrupt_samples": corrupt,
            **{f"recovery_s_max_{kind}": max(times, default=0.0) for kind, times in recovery.items()},
            "plc_forward_opens": len(plc.forward_opens()),
            "plc_open_connections_after_stop": len(plc.state()["connections"]),
        }
    figures.update(growth.as_dict())
    figures["log_levels"] = log.levels()
    return figures


if __name__ == "__main__":
    campaign_main(__doc__, run, "loss and reconnect, {cycles} cycles",
                  ("--cycles", dict(type=int, default=200)))
