"""A running bridge destroyed while its worker is re-opening a lost connection: inside an attempt
that waits on a silent PLC, or in the 3 s pause between attempts. The destruction must stop the
worker within the bounded wait of one attempt, leave nothing behind, and never crash.

    tools/toolchain run python3 -m testkit.campaigns.destroy_reconnecting [--cycles 20]
"""
from __future__ import annotations

import gc
import random
import time

from testkit.helpers import StderrLog, make_bridge, wait_until

from .harness import Growth, campaign_main, campaign_plc, print_figures

SUBJECT = "campaign.destroy"
PHASES = ("inside_attempt", "between_attempts")


def _destroy_in(phase: str, plc, nats_url: str, log: StderrLog, rng: random.Random, timeout: float) -> dict:
    bridge = make_bridge(plc.address, nats_url, SUBJECT)
    if not bridge.start():
        raise RuntimeError("the bridge did not start")
    wait_until(lambda: bridge.get_received_count() > 5, timeout, "samples")
    mark = log.mark()
    # silent: the TCP connect lands in the backlog and RegisterSession waits for its reply;
    # refuse: the attempt fails at once and the worker sleeps until the next one.
    plc.tcp_mode("silent" if phase == "inside_attempt" else "refuse")
    plc.drop_all()
    if phase == "inside_attempt":
        log.wait_for(r"Reconnect attempt 1\.\.\.", timeout, since=mark)
        time.sleep(rng.uniform(0.0, 2.0))  # somewhere inside the 3 s wait for the reply
    else:
        log.wait_for(r"Reconnect attempt 1 failed, retrying in 3s", timeout, since=mark)
        time.sleep(rng.uniform(0.0, 2.5))
    began = time.monotonic()
    del bridge
    gc.collect()
    destroy_s = time.monotonic() - began
    plc.tcp_mode("normal")
    lines = log.since(mark)
    destroyed = next(i for i, line in enumerate(lines) if "Bridge destroyed while running" in line)
    # Which phase the worker was in: the last line of an attempt's start or end before it.
    steps = [line for line in lines[:destroyed]
             if line.startswith("[INFO] Reconnect attempt ") or "failed, retrying" in line]
    hit = bool(steps) and (("failed, retrying" in steps[-1]) == (phase == "between_attempts"))
    return {"destroy_s": destroy_s, "hit": hit,
            "finished": any("Worker thread finishing" in line for line in lines[destroyed:])}


def run(cycles: int, *, log: StderrLog, warmup: int = 2, seed: int = 1, timeout: float = 30.0) -> dict:
    from testkit.nats_server import NatsServer

    rng = random.Random(seed)
    results: dict[str, list[dict]] = {phase: [] for phase in PHASES}
    started = time.monotonic()
    with NatsServer() as nats, campaign_plc(t2o_size=8, first_timeout=3) as plc:
        # Destructions before the measured ones, so that the figures start from a warm process.
        for cycle in range(warmup):
            _destroy_in(PHASES[cycle % len(PHASES)], plc, nats.url, log, rng, timeout)
        growth = Growth.start()
        for cycle in range(cycles):
            phase = PHASES[cycle % len(PHASES)]
            results[phase].append(_destroy_in(phase, plc, nats.url, log, rng, timeout))
            growth.sample()
        open_after = len(plc.state()["connections"])
    figures: dict = {"cycles": cycles, "seconds": time.monotonic() - started}
    for phase, outcomes in results.items():
        if not outcomes:
            continue
        times = sorted(outcome["destroy_s"] for outcome in outcomes)
        figures[f"{phase}_destroyed"] = len(outcomes)
        figures[f"{phase}_hit_in_phase"] = sum(outcome["hit"] for outcome in outcomes)
        figures[f"{phase}_worker_finished"] = sum(outcome["finished"] for outcome in outcomes)
        figures[f"{phase}_destroy_s_max"] = times[-1]
    figures["plc_open_connections_after"] = open_after
    figures.update(growth.as_dict())
    figures["log_levels"] = log.levels()
    return figures


if __name__ == "__main__":
    campaign_main(__doc__, run, "destruction during reconnection, {cycles} cycles",
                  ("--cycles", dict(type=int, default=20)))
