"""The NATS server goes away while a bridge runs, for minutes, then comes back on its port:
the bridge keeps receiving, nothing crashes, and publishing resumes by itself.

    tools/toolchain run python3 -m testkit.campaigns.nats_outage [--down 180]
"""
from __future__ import annotations

import re
import time

from testkit.helpers import StderrLog, is_counter_sample, make_bridge, settle, take_all, wait_until

from .harness import Growth, campaign_main, campaign_plc, print_figures

SUBJECT = "campaign.outage"
T2O_SIZE = 8


def run(down_s: float, *, log: StderrLog, timeout: float = 60.0) -> dict:
    from testkit.nats_server import NatsServer
    from testkit.nats_subscriber import NatsSubscriber

    with NatsServer() as nats, NatsSubscriber(nats.url, SUBJECT) as subscriber, \
            campaign_plc(t2o_size=T2O_SIZE, first_timeout=3) as plc:
        bridge = make_bridge(plc.address, nats.url, SUBJECT, t2o_size=T2O_SIZE)
        if not bridge.start():
            raise RuntimeError("the bridge did not start")
        wait_until(lambda: bridge.get_published_count() >= 50, timeout, "samples before the outage")
        before = take_all(subscriber)
        growth = Growth.start()

        mark = log.mark()
        received_at_kill = bridge.get_received_count()
        published_at_kill = bridge.get_published_count()
        nats.stop()  # SIGKILL: the broker vanishes as in a crash
        killed_at = time.monotonic()
        stalls = 0
        last_received = received_at_kill
        while (elapsed := time.monotonic() - killed_at) < down_s:
            time.sleep(min(1.0, down_s - elapsed))
            now = bridge.get_received_count()
            stalls += now == last_received  # a second without any sample from the PLC
            last_received = now
            growth.sample()
        running_during = bridge.is_running()
        received_during = bridge.get_received_count() - received_at_kill
        published_during = bridge.get_published_count() - published_at_kill
        # The first failed sample of a run has its own line, the rest are counted in "count=N" lines.
        failed_during = sum(int(found[1] or 1) for line in log.since(mark)
                            if (found := re.search(r"Failed to publish data to NATS(?: count=(\d+))?$", line)))

        nats.start()
        back_at = time.monotonic()
        subscriber.wait_reconnected(timeout=timeout)
        published_at_back = bridge.get_published_count()
        # Publishing has resumed when the subscriber gets samples produced after the restart.
        fresh = []
        while not fresh:
            if time.monotonic() - back_at > timeout:
                raise TimeoutError("publishing did not resume")
            fresh = [p for p in take_all(subscriber) if is_counter_sample(p, T2O_SIZE)
                     and int.from_bytes(p[2:6], "little") >= received_at_kill + received_during]
            time.sleep(0.01)
        resumed_s = time.monotonic() - back_at
        wait_until(lambda: bridge.get_published_count() > published_at_back + 100, timeout, "publishing after")
        growth.sample()
        stop_began = time.monotonic()
        bridge.stop()
        stop_s = time.monotonic() - stop_began
        after = settle(subscriber)
        figures = {
            "outage_s": down_s,
            "bridge_running_throughout": running_during,
            "seconds_without_plc_samples": stalls,
            "received_during_outage": received_during,
            "published_during_outage": published_during,
            "failed_publishes_during_outage": failed_during,
            "resumed_s_after_broker_back": resumed_s,
            "eip_reconnects": bridge.get_reconnect_count(),
            "received": bridge.get_received_count(),
            "published": bridge.get_published_count(),
            "corrupt_samples": sum(1 for p in before + fresh + after if not is_counter_sample(p, T2O_SIZE)),
            "stop_s": stop_s,
        }
    figures.update(growth.as_dict())
    figures["log_levels"] = log.levels()
    return figures


if __name__ == "__main__":
    campaign_main(__doc__, run, "NATS server down for {down_s:g} s",
                  ("--down", dict(dest="down_s", metavar="SECONDS", type=float, default=180.0,
                                 help="seconds without a NATS server")))
