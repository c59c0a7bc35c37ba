"""quarvel-gateway demo: three simulated PLCs run through one gateway, one of them power-cycled;
the gateway's /metrics and /healthz are printed as they change. Run by `tools/demo --gateway`.

    tools/demo --gateway               # 25 s, PLC "press" switched off for 5 s at 6 s
    tools/demo --gateway --seconds 60  # longer; Ctrl-C ends any run early and cleanly
"""
from __future__ import annotations

import argparse
import contextlib
import json
import signal
import sys
import threading
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOP))  # the test kit: nats-server, simulated PLCs, the gateway process

from testkit.gateway import GatewayProcess, plant_toml  # noqa: E402
from testkit.helpers import free_udp_port  # noqa: E402
from testkit.nats_server import NatsServer, free_tcp_port  # noqa: E402
from testkit.simplc_process import SimPlcProcess, pick_address  # noqa: E402

NAMES = ("mixer", "press", "oven")
CYCLED = "press"
POWER_CYCLE_AT_S = 6
POWER_CYCLE_DOWN_S = 5.0
SHOWN = {"quarvel_samples_received_total": "received", "quarvel_samples_published_total": "published",
         "quarvel_reconnects_total": "reconnects", "quarvel_bridge_running": "running",
         "quarvel_last_sample_age_seconds": "age_s"}


def say(text: str = "") -> None:
    print(f"demo | {text}" if text else "demo |", flush=True)


def table(metrics: dict) -> list[str]:
    lines = [f"  {'bridge':<8}" + "".join(f"{label:>12}" for label in SHOWN.values())]
    for name in NAMES:
        cells = "".join(f"{metrics.get((metric, name), float('nan')):>12.{2 if 'age' in metric else 0}f}"
                        for metric in SHOWN)
        lines.append(f"  {name:<8}{cells}")
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description="three PLCs through quarvel-gateway")
    parser.add_argument("--seconds", type=float, default=25)
    args = parser.parse_args()
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())

    with contextlib.ExitStack() as helpers:
        nats = helpers.enter_context(NatsServer())
        say(f"nats-server     {nats.url}")
        plcs = {name: helpers.enter_context(SimPlcProcess(address=pick_address(), preset="clipx", t2o_size=16))
                for name in NAMES}
        bridges = [{"name": name, "plc_address": plc.address, "nats_subject": f"demo.plant.{name}",
                    "preset": "ClipX", "t2o_size": 16, "rpi": 10_000, "port": free_udp_port()}
                   for name, plc in plcs.items()]
        port = free_tcp_port()
        config = plant_toml(nats.url, bridges, metrics_port=port)
        say("plant file:")
        for line in config.splitlines():
            say(f"  {line}")
        gateway = helpers.enter_context(GatewayProcess(config))
        say(f"quarvel-gateway pid {gateway.pid}, metrics on http://127.0.0.1:{port}/metrics")
        began = time.monotonic()
        cycled = False
        last_health = None
        while not stop.wait(1.0):
            elapsed = time.monotonic() - began
            if elapsed >= args.seconds:
                break
            if not cycled and elapsed >= POWER_CYCLE_AT_S:
                cycled = True
                plcs[CYCLED].restart(down_s=POWER_CYCLE_DOWN_S)
                say(f"PLC {CYCLED!r} power-cycled: away for {POWER_CYCLE_DOWN_S:.0f} s")
            with contextlib.suppress(OSError):
                status, body = gateway.get("/healthz")
                health = "200 ok" if status == 200 else f"{status} {json.loads(body)['bridges']}"
                if health != last_health:
                    say(f"/healthz -> {health}")
                    last_health = health
                say(f"t={elapsed:4.0f} s")
                for line in table(gateway.metrics()):
                    say(line)
        say("SIGTERM to the gateway: every bridge stops, each PLC gets its Forward Close")
        status = gateway.stop()
        closes = {name: len(plc.forward_closes()) for name, plc in plcs.items()}
        say(f"gateway exit status {status}; Forward Closes seen by the PLCs: {closes}")
        say("gateway log (last lines):")
        for line in gateway.log()[-12:]:
            say(f"  {line}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
