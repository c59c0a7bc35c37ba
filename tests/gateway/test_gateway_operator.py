"""What an operator relies on: journal priorities or timestamps on every line, outages folded to a
few lines, the service manager's reload and watchdog messages, versions, process names, the
unit's sandbox."""
from __future__ import annotations

import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from plant_parts import bridge_entry
from quarvel_gateway.log_fold import OutageFold
from testkit.gateway import TOP, GatewayProcess, child_pids, notify_socket, plant_toml, run_gateway
from testkit.nats_server import NatsServer
from testkit.simplc_process import pick_address

VERSION = (TOP / "VERSION").read_text().strip()
# Starts the gateway with JOURNAL_STREAM naming its own standard error, as systemd does.
_AS_UNDER_JOURNALD = ("import os, sys; s = os.fstat(2); os.environ['JOURNAL_STREAM'] = f'{s.st_dev}:{s.st_ino}'; "
                      "os.execv(sys.executable, [sys.executable, *sys.argv[1:]])")
_TIMESTAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d "
_PRIORITY_OF = {"ERROR": "3", "WARNING": "4", "INFO": "6", "DEBUG": "7"}


@pytest.mark.parametrize("case", ["journald", "stream of another process", "no journal"])
def test_each_line_carries_its_priority_under_journald_and_a_timestamp_elsewhere(nats, plcs, case):
    plc = plcs(1)[0]
    bridges = [bridge_entry("present", plc.address), bridge_entry("absent", pick_address())]
    password = "s3cret-pw"  # nats-server without authorization takes any
    url = nats.url.replace("nats://", f"nats://operator:{password}@")
    command = {"journald": lambda path: [sys.executable, "-c", _AS_UNDER_JOURNALD, "-m", "quarvel_gateway", str(path)]
               }.get(case)
    env = {"JOURNAL_STREAM": "1:1"} if case == "stream of another process" else {}
    with GatewayProcess(plant_toml(url, bridges), command=command, env=env) as gateway:
        gateway.wait_log(r"\[present\] Bridge started successfully")
        gateway.wait_log(r"\[absent\] Bridge start failed")
        # the processes say which they are: the supervisor, and each bridge by its name
        assert Path(f"/proc/{gateway.pid}/comm").read_text().strip() == "quarvel-gateway"
        titles = {Path(f"/proc/{pid}/comm").read_text().strip() for pid in child_pids(gateway.pid)}
        assert titles == {"qv:present", "qv:absent"}
        command_lines = [Path(f"/proc/{pid}/cmdline").read_bytes() for pid in [gateway.pid, *child_pids(gateway.pid)]]
        assert sum(b"\0present" in line for line in command_lines) == 1
        assert not any(password.encode() in line for line in command_lines)
    lines = gateway.log()
    mark = r"<(\d)>" if case == "journald" else _TIMESTAMP
    pattern = re.compile(rf"^{mark}\[(ERROR|WARNING|INFO|DEBUG)\] \[(gateway|present|absent)\] ")
    for line in lines:
        match = pattern.match(line)
        assert match, f"{case}: {line!r}"
        if case == "journald":
            assert match[1] == _PRIORITY_OF[match[2]], line
    assert re.search(rf"\[gateway\] quarvel-gateway {re.escape(VERSION)} \(quarvel module \S+\)$", lines[0])
    assert any("[ERROR] [absent] " in line for line in lines)
    assert not any(password in line for line in lines)


def test_plc_outage_is_folded_and_its_end_is_a_warning(nats, plcs, metrics_port):
    plc = plcs(1)[0]
    # at warning: the end of the outage must show in a log kept at that level
    plant = plant_toml(nats.url, [bridge_entry("cycled", plc.address)], metrics_port=metrics_port,
                       log_level="warning")
    with GatewayProcess(plant) as gateway:
        gateway.wait_metric("quarvel_samples_received_total", "cycled", lambda v: v > 10)
        plc.restart(down_s=10)  # three or four reconnect cycles
        back = gateway.wait_log(r"\[WARNING\] \[cycled\] PLC connection back after \d+ attempts", timeout=60)
    assert int(back.split("after ")[1].split()[0]) >= 3
    lines = [line for line in gateway.log() if "[cycled]" in line]
    # the first failed cycle with its cause, then nothing of the cycles that repeat it
    assert sum(bool(re.search(r"Reconnect attempt \d+ failed", line)) for line in lines) == 1, lines
    assert sum("Exception initializing EIP" in line for line in lines) == 1, lines
    assert sum("EIP connection lost, attempting reconnection" in line for line in lines) == 1, lines


def test_nats_outage_end_is_a_warning(plcs, metrics_port):
    plc = plcs(1)[0]
    with NatsServer() as nats:  # its own: this test stops it
        plant = plant_toml(nats.url, [bridge_entry("b", plc.address)], metrics_port=metrics_port,
                           log_level="warning")
        with GatewayProcess(plant) as gateway:
            gateway.wait_metric("quarvel_samples_received_total", "b", lambda v: v > 10)
            nats.stop()
            gateway.wait_log(r"\[WARNING\] \[b\] NATS connection lost, reconnecting")
            time.sleep(3.0)  # the outage the "back after N s" line must count (N >= 3)
            nats.start()
            back = gateway.wait_log(r"\[WARNING\] \[b\] NATS back after \d+ s: samples_not_published=\d+",
                                    timeout=60)
    assert int(back.split("after ")[1].split()[0]) >= 3


def _fold(events: list[tuple[float, int, str]]) -> list[tuple[int, str]]:
    fold, shown = OutageFold(), []
    for at, level, text in events:
        shown += fold.tick(at) if text is None else fold.take(level, text, at)
    return shown


def _plc_cycle(attempt: int, at: float, cause: str = "TCP connect to 127.0.0.2:44818 failed: Connection refused"):
    return [(at, 3, f"Reconnect attempt {attempt}..."), (at, 3, "Connecting to EIP PLC: 127.0.0.2"),
            (at, 1, f"Exception initializing EIP: {cause}"),
            (at, 2, f"Reconnect attempt {attempt} failed, retrying in 3s...")]


def test_outage_fold_keeps_the_first_failure_a_reminder_a_minute_the_changes_and_the_end():
    lost = [(0.0, 2, "EIP connection lost, attempting reconnection...")]
    cycles = [event for n in range(1, 31) for event in _plc_cycle(n, 3.0 * (n - 1))]
    unrelated = [(10.0, 2, "Dropped 3 datagram(s) on local UDP port 2222")]
    changed = _plc_cycle(31, 90.0, cause="Forward Open refused")
    back = [(93.0, 3, "Reconnect attempt 32..."), (93.0, 3, "EIP connection opened successfully"),
            (93.0, 3, "Reconnected successfully (attempt 32)")]
    shown = _fold(lost + sorted(cycles + unrelated, key=lambda e: e[0]) + changed + back)
    assert shown == [lost[0][1:], *[e[1:] for e in _plc_cycle(1, 0.0)], unrelated[0][1:],
                     (2, "PLC still unreachable: attempts=21 down_s=60"),
                     (1, "Exception initializing EIP: Forward Open refused"),
                     (3, "EIP connection opened successfully"), (3, "Reconnected successfully (attempt 32)"),
                     (2, "PLC connection back after 32 attempts, 93 s after it was lost")]

    nats_lost = [(0.0, 2, "NATS connection lost, reconnecting and buffering samples...")]
    refused = [event for n in range(200) for event in
               [(0.1 * n, 1, "Error publishing to NATS: Insufficient buffer"),
                (0.1 * n, 2, "Failed to publish data to NATS")]]
    ticks = [(30.0, 0, None), (61.0, 0, None), (62.0, 0, None)]
    nats_back = [(70.0, 3, "NATS reconnected: nats://127.0.0.1:4222")]
    assert _fold(nats_lost + refused + ticks + nats_back) == [
        nats_lost[0][1:], refused[0][1:], refused[1][1:],
        (2, "NATS still down: down_s=61 samples_not_published=200"),
        nats_back[0][1:], (2, "NATS back after 70 s: samples_not_published=200")]
    # the module counts the rest of a run of refusals in one line: folded into the same figure
    counted = [(1.0, 2, "Failed to publish data to NATS count=199")]
    assert _fold(nats_lost + refused[:2] + counted + nats_back) == [
        nats_lost[0][1:], refused[0][1:], refused[1][1:],
        nats_back[0][1:], (2, "NATS back after 70 s: samples_not_published=200")]
    # outside an outage nothing is folded
    assert _fold(refused[:4]) == [e[1:] for e in refused[:4]]


def _messages(manager, until: str, timeout: float = 60.0) -> list[str]:
    """The service manager's datagrams up to and including the first that starts with `until`."""
    got, deadline = [], time.monotonic() + timeout
    while time.monotonic() < deadline:
        got.append(manager.recv(256).decode())
        if got[-1].startswith(until):
            return got
    raise TimeoutError(f"no {until!r} within {timeout} s: {got}")


def test_reload_is_announced_and_ended_and_the_watchdog_is_fed(nats, plcs):
    plc = plcs(1)[0]
    good = plant_toml(nats.url, [bridge_entry("kept", plc.address)])
    with notify_socket() as (address, manager), GatewayProcess(
            good, env={"NOTIFY_SOCKET": address, "WATCHDOG_USEC": "400000"}) as gateway:
        _messages(manager, "READY=1")
        fed = sum(m == "WATCHDOG=1" for m in _messages(manager, "WATCHDOG=1") + _messages(manager, "WATCHDOG=1"))
        assert fed == 2
        for case, text in [("refused", good.replace("[nats]", "[nats]\nbogus = 1")), ("accepted", good + "\n")]:
            since = len(gateway.log())
            gateway.rewrite(text)
            sent_at = time.clock_gettime(time.CLOCK_MONOTONIC)
            gateway.signal(signal.SIGHUP)
            told = [m for m in _messages(manager, "READY=1") if not m.startswith(("WATCHDOG=", "STATUS="))]
            assert len(told) == 2 and told[1] == "READY=1", (case, told)
            first, stamp = told[0].split("\n")
            assert first == "RELOADING=1", (case, told)
            assert abs(int(stamp.removeprefix("MONOTONIC_USEC=")) / 1e6 - sent_at) < 30, (case, told)
            outcome = "New configuration refused" if case == "refused" else r"Reload: added=\[\]"
            gateway.wait_log(outcome, since=since)


def test_version_help_and_presets_in_any_case(tmp_path):
    version = run_gateway(["--version"])
    assert version.returncode == 0
    assert re.fullmatch(rf"quarvel-gateway {re.escape(VERSION)} \(quarvel module \S+\)\n", version.stdout)
    usage = run_gateway(["--help"]).stdout
    for named in ("SIGTERM", "SIGHUP", "exit status", "2  CONFIG refused", "/metrics", "/healthz"):
        assert named in usage, named
    for spelled, canonical in [("clipx", "ClipX"), ("rm75e", "RM75E"), ("CLIPX", "ClipX")]:
        plant = tmp_path / "plant.toml"
        plant.write_text(plant_toml("nats://127.0.0.1:4222",
                                    [{**bridge_entry("b", "127.0.0.2"), "preset": spelled}]))
        checked = run_gateway(["--check", str(plant)])
        assert checked.returncode == 0, checked.stderr
        assert f'bridge "b" (preset {canonical}):' in checked.stdout


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_example_unit_is_sandboxed(tmp_path):
    shutil.copy(TOP / "examples" / "quarvel-gateway.service", tmp_path)
    result = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                             "quarvel-gateway.service"], cwd=tmp_path, capture_output=True, text=True,
                            timeout=120)
    score = re.search(r"Overall exposure level for quarvel-gateway\.service: (\d+\.\d+)", result.stdout)
    assert score, result.stdout + result.stderr
    assert float(score[1]) <= 2.0, result.stdout  # "OK" or better
