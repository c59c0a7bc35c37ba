"""One bridge process on its own, fed its order on stdin as the supervisor does: it must not start
a bridge when the supervisor that spawned it is already gone, a supervisor killed under it
(its reports' reader gone) still leaves the PLC a Forward Close, and a stop signal stops it
wherever it meets the process."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time

from plant_parts import bridge_entry, closed
from testkit.gateway import TOP, gateway_env
from testkit.signal_steps import signal_at_every_step
from quarvel_gateway import bridge_process


def start_bridge_process(supervisor_pid: int, settings: dict, prelude: str = "") -> subprocess.Popen:
    """The bridge process, given its order as the supervisor gives it; stdin stays open.
    `prelude`: Python run in the process before the bridge process's own code."""
    program = ["-m", "quarvel_gateway.bridge_process"]
    if prelude:
        program = ["-c", prelude + "\nfrom quarvel_gateway import bridge_process\n"
                                   "raise SystemExit(bridge_process.main())\n"]
    proc = subprocess.Popen([sys.executable, *program],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=str(TOP),
                            env=gateway_env({bridge_process.SUPERVISOR_PID_VARIABLE: str(supervisor_pid)}))
    proc.stdin.write(json.dumps({"name": "b1", "settings": settings, "log_level": 3}) + "\n")
    proc.stdin.flush()
    return proc


def bridge_settings(nats, plc, name: str) -> dict:
    entry = bridge_entry(name, plc.address)
    return {k: v for k, v in entry.items() if k != "name"} | {"nats_url": nats.url}


def bridge_process_events(supervisor_pid: int, settings: dict) -> list[dict]:
    """Runs the bridge process with stdin left open (as a live supervisor would) and returns its
    reports; a process that went on to run the bridge is killed after a generous wait."""
    proc = start_bridge_process(supervisor_pid, settings)
    try:
        proc.wait(timeout=30)  # stdin stays open: its end would be a stop of its own
    except subprocess.TimeoutExpired:
        proc.kill()
    out, _ = proc.communicate()
    return [json.loads(line) for line in out.splitlines()]


def test_bridge_process_of_a_supervisor_gone_before_it_started_stops_without_a_start(nats, plcs):
    plc = plcs(1)[0]
    # a pid that is certainly not this child's parent: the parent here is this test process
    events = bridge_process_events(os.getpid() + 1_000_000, bridge_settings(nats, plc, "orphan"))
    assert [e["e"] for e in events] == ["stopped"], events
    assert plc.events("forward_open") == []


def test_bridge_process_whose_supervisor_is_gone_mid_report_still_closes_its_connection(nats, plcs):
    plc = plcs(1)[0]
    proc = start_bridge_process(os.getpid(), bridge_settings(nats, plc, "orphaned"))
    try:
        plc.wait_event("forward_open", closed, timeout=30)
        # What a killed supervisor leaves: the reports' reader gone before the stop reaches the
        # bridge (here the stop comes later, on stdin, so the next report surely meets the broken pipe).
        proc.stdout.close()
        time.sleep(1.0)  # four reports' worth
        assert proc.poll() is None, "the broken pipe ended the process before its bridge stopped"
        proc.stdin.write("stop\n")
        proc.stdin.flush()
        plc.wait_event("forward_close", closed, timeout=15)
        assert proc.wait(timeout=30) == 0
        assert "Traceback" not in proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_bridge_process_stops_on_a_signal_at_any_step_of_its_wait(nats, plcs):
    plc = plcs(1)[0]
    prelude = signal_at_every_step(signal.SIGTERM, callee="wait", caller="report_counts")
    proc = start_bridge_process(os.getpid(), bridge_settings(nats, plc, "signalled"), prelude)
    try:
        # a handler that waited for a lock the wait held: the process lived on, its bridge running,
        # and every later SIGTERM's handler waited behind it
        assert proc.wait(timeout=30) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert "Traceback" not in proc.stderr.read()
    assert [e["e"] for e in map(json.loads, proc.stdout.read().splitlines())][-1] == "stopped"
    plc.wait_event("forward_close", closed, timeout=15)
