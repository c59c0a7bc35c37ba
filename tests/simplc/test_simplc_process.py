"""The simulated PLC's command form: start, event lines, stop by signal or command."""
from __future__ import annotations

import signal
import socket
import subprocess
import sys

import pytest

from testkit.originator import assembly_path
from testkit.simplc_process import TOP, SimPlcError, SimPlcProcess, pick_address


def ports_free(address: str, tcp_port: int, udp_port: int) -> bool:
    """No listener and no UDP socket left (closed sessions may linger in TIME_WAIT, which
    SO_REUSEADDR allows, as for any server)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        tcp.bind((address, tcp_port))
        tcp.listen(1)
        udp.bind((address, udp_port))
    return True


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_the_simulator_cleanly(originator, signum):
    plc = SimPlcProcess(address=pick_address(0), encap_port=0).start()
    try:
        org = originator(plc)
        _, opened = org.forward_open(assembly_path(4, 2, 1), t2o_size=34)
        org.recv_t2o()
        plc.proc.send_signal(signum)
        plc.proc.wait(10)
        plc.wait_event("stopped")
        assert plc.events("session_close")[-1]["reason"] == "stop"
    finally:
        assert plc.stop() == 0, plc.stderr_text
    assert ports_free(plc.address, plc.encap_port, plc.io_port)
    assert plc.stderr_text == ""


def test_each_step_of_an_exchange_is_printed_as_a_json_line(sim, originator):
    plc = sim(stats_every=0.2)
    org = originator(plc)
    _, opened = org.forward_open(assembly_path(4, 2, 1), t2o_size=34)
    org.heartbeat(opened)
    org.recv_t2o()
    stats = plc.wait_event("stats", lambda e: e["o2t_accepted"] == 1 and e["t2o_sent"] > 0)
    assert stats["connections"][0]["state"] == "established"
    assert org.forward_close(opened).general == 0
    org.unregister()
    plc.wait_event("session_close")
    kinds = [e["event"] for e in plc.events() if e["event"] != "stats"]
    assert kinds == ["listening", "tcp_open", "session_open", "forward_open", "o2t_first",
                     "forward_close", "session_close"]


def test_a_taken_port_fails_the_start_with_a_clear_error():
    address = pick_address(0)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind((address, 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        plc = SimPlcProcess(address=address, encap_port=port)
        with pytest.raises(SimPlcError, match="exited"):
            plc.start()
        assert plc.returncode == 2
        (error,) = plc.events("error")
        assert f"cannot bind the encapsulation port {address}:{port}" in error["error"]


def test_bad_options_are_refused_by_the_command_line():
    result = subprocess.run([sys.executable, "-m", "testkit.simplc", "--timestamp",
                             "--t2o-size", "4"], cwd=TOP, capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 2
    assert "at least 8 bytes" in result.stderr
