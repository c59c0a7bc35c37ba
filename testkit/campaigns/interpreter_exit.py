"""The interpreter ends while a bridge runs: at the end of the script, by sys.exit, by an
uncaught exception, with the bridge held only by a reference cycle or by a daemon thread, and
while the bridge is re-opening a lost connection. Every exit must end promptly, with the
exit status Python gives it and without a crash.

    tools/toolchain run python3 -m testkit.campaigns.interpreter_exit [--rounds 5]
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import textwrap
import time

from testkit.helpers import StderrLog, wait_until

from .harness import TOP, campaign_plc, live_connections, print_figures

SUBJECT = "campaign.exit"

# Each program gets the PLC address, the NATS URL and a free UDP port as arguments and leaves
# a running bridge behind when the interpreter ends. "{common}" starts it.
COMMON = """
import sys, threading, time
import quarvel
plc, nats, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
def running_bridge():
    bridge = quarvel.Quarvel(plc, nats, "campaign.exit", t2o_size=8, rpi=10_000, port=port,
                             connection_timeout_multiplier=4)
    assert bridge.start()
    deadline = time.monotonic() + 10
    while bridge.get_received_count() == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert bridge.get_received_count() > 0
    print("RUNNING", flush=True)
    return bridge
def exiting():
    print("EXITING", flush=True)
"""

PROGRAMS = {
    # name: (program body, expected exit status, whether the bridge must be stopped cleanly).
    # "EXITING" marks the moment from which the exit is timed.
    "end_of_script": ("bridge = running_bridge()\nexiting()\n", 0, True),
    "sys_exit": ("bridge = running_bridge()\nexiting()\nsys.exit(3)\n", 3, True),
    "uncaught_exception": ("bridge = running_bridge()\nexiting()\nraise RuntimeError('boom')\n", 1, True),
    "reference_cycle": ("cycle = [running_bridge()]\ncycle.append(cycle)\ndel cycle\nexiting()\n", 0, True),
    "daemon_thread": (textwrap.dedent("""
        ready = threading.Event()
        def hold():
            bridge = running_bridge()
            ready.set()
            time.sleep(3600)
        threading.Thread(target=hold, daemon=True).start()
        ready.wait(20)
        exiting()
        """), 0, False),
    "while_reconnecting": (textwrap.dedent("""
        bridge = running_bridge()
        print("LOSE", flush=True)
        sys.stdin.readline()   # the PLC has gone silent and forgotten the connection
        # Loss after 640 ms, then an attempt whose RegisterSession waits up to 3 s for a reply.
        time.sleep(1.5)
        exiting()
        """), 0, True),
}

CRASH_MARKS = ("Segmentation fault", "terminate called", "Fatal Python error", "Sanitizer", "Aborted",
               "core dumped", "pure virtual")


def _environment() -> dict:
    env = dict(os.environ)
    build_dir = os.environ.get("QUARVEL_BUILD_DIR", "build")
    build_python = os.path.join(TOP, build_dir, "python") if not os.path.isabs(build_dir) else \
        os.path.join(build_dir, "python")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [build_python, str(TOP), env.get("PYTHONPATH")]))
    return env


def run_program(name: str, plc, nats_url: str, timeout: float = 60.0) -> dict:
    from testkit.helpers import free_udp_port

    body, expected_status, clean = PROGRAMS[name]
    # A bridge that was never stopped (daemon_thread) holds the PLC's exclusive point until the
    # PLC's watchdog ends it.
    wait_until(lambda: not live_connections(plc), timeout, "the PLC to end the last connection")
    closes_before = len(plc.forward_closes())
    began = time.monotonic()
    child = subprocess.Popen([sys.executable, "-c", COMMON + body, plc.address, nats_url, str(free_udp_port())],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=_environment(), text=True)
    output = []
    for line in child.stdout:
        output.append(line.strip())
        if line.strip() == "EXITING":
            began = time.monotonic()
        if line.strip() == "LOSE":
            plc.tcp_mode("silent")
            plc.drop_all()
            child.stdin.write("\n")
            child.stdin.flush()
    try:
        child.wait(timeout=timeout)
        hung = False
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        hung = True
    exit_s = time.monotonic() - began
    stderr = child.stderr.read()
    child.stdin.close()
    child.stdout.close()
    child.stderr.close()
    plc.tcp_mode("normal")
    closed = len(plc.forward_closes()) > closes_before
    crashed = [mark for mark in CRASH_MARKS if mark in stderr]
    return {
        "program": name,
        "ran": "RUNNING" in output,
        "exit_status": child.returncode,
        "expected_status": expected_status,
        "exit_s": exit_s,
        "hung": hung,
        "crash_marks": crashed,
        "stopped_cleanly": "Bridge stopped" in stderr and (closed or name == "while_reconnecting"),
        "must_stop_cleanly": clean,
        "stderr_tail": stderr.strip().splitlines()[-3:],
    }


def run(rounds: int, *, programs=tuple(PROGRAMS)) -> dict:
    from testkit.nats_server import NatsServer

    outcomes: dict[str, list[dict]] = {name: [] for name in programs}
    with NatsServer() as nats, campaign_plc(t2o_size=8, first_timeout=3) as plc:
        for _ in range(rounds):
            for name in programs:
                outcomes[name].append(run_program(name, plc, nats.url))
    return outcomes


def summarize(outcomes: dict[str, list[dict]]) -> dict:
    figures = {}
    for name, results in outcomes.items():
        good = sum(1 for r in results if r["ran"] and not r["hung"] and not r["crash_marks"]
                   and r["exit_status"] == r["expected_status"]
                   and (r["stopped_cleanly"] or not r["must_stop_cleanly"]))
        figures[name] = (f"{good}/{len(results)} clean exits, status {results[0]['exit_status']}, "
                         f"slowest {max(r['exit_s'] for r in results):.2f} s")
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with StderrLog():
        outcomes = run(args.rounds)
    print_figures(f"interpreter exit with a running bridge, {args.rounds} rounds", summarize(outcomes))
    for results in outcomes.values():
        for result in results:
            if result["crash_marks"] or result["hung"] or result["exit_status"] != result["expected_status"]:
                print(f"  FAILED {result}")


if __name__ == "__main__":
    main()
