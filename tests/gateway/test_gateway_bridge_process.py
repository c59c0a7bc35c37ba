"""One bridge process on its own, fed its order on stdin as the supervisor does: it must not start
a bridge when the supervisor that spawned it is already gone."""
from __future__ import annotations

import json
import os
import subprocess
import sys

from plant_parts import bridge_entry
from testkit.gateway import TOP, gateway_env
from quarvel_gateway import bridge_process


def bridge_process_events(supervisor_pid: int, settings: dict) -> list[dict]:
    """Runs the bridge process with stdin left open (as a live supervisor would) and returns its
    reports; a process that went on to run the bridge is killed after a generous wait."""
    proc = subprocess.Popen([sys.executable, "-m", "quarvel_gateway.bridge_process"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=str(TOP),
                            env=gateway_env({bridge_process.SUPERVISOR_PID_VARIABLE: str(supervisor_pid)}))
    proc.stdin.write(json.dumps({"settings": settings, "log_level": 3}) + "\n")
    proc.stdin.flush()
    try:
        proc.wait(timeout=30)  # stdin stays open: its end would be a stop of its own
    except subprocess.TimeoutExpired:
        proc.kill()
    out, _ = proc.communicate()
    return [json.loads(line) for line in out.splitlines()]


def test_bridge_process_of_a_supervisor_gone_before_it_started_stops_without_a_start(nats, plcs):
    plc = plcs(1)[0]
    entry = bridge_entry("orphan", plc.address)
    settings = {k: v for k, v in entry.items() if k != "name"} | {"nats_url": nats.url}
    # a pid that is certainly not this child's parent: the parent here is this test process
    events = bridge_process_events(os.getpid() + 1_000_000, settings)
    assert [e["e"] for e in events] == ["stopped"], events
    assert plc.events("forward_open") == []
