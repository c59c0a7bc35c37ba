"""Fault injection of the simulated PLC, through its control channel and its Python API."""
from __future__ import annotations

import socket
import struct

import pytest

from testkit.originator import Originator, assembly_path, parse_t2o
from testkit.simplc import SimPlc, SimPlcOptions

RM75E = assembly_path(4, 2, 1)


def open_connection(org, **kwargs):
    reply, opened = org.forward_open(RM75E, t2o_size=34, rpi_us=kwargs.pop("rpi_us", 10000),
                                     **kwargs)
    assert opened is not None, reply
    return opened


def quiet_for(org, seconds: float) -> bool:
    try:
        org.recv_raw(timeout=seconds)
    except (socket.timeout, TimeoutError):
        return True
    return False


def test_pause_stops_production_and_resume_continues_the_sequence(sim, originator):
    plc = sim()
    org = originator(plc)
    open_connection(org)
    org.recv_t2o()
    plc.pause()
    org.drain()
    assert quiet_for(org, 0.3)
    last = plc.stats()["connections"][0]["t2o_sent"]
    plc.resume()
    assert org.recv_t2o().encap_seq == last + 1


def test_drop_all_forgets_connections_silently(sim, originator):
    plc = sim()
    org = originator(plc)
    opened = open_connection(org)
    org.recv_t2o()
    assert plc.drop_all() == 1
    org.drain()
    assert quiet_for(org, 0.3)
    org.heartbeat(opened)
    close = org.forward_close(opened)  # the session itself is still there
    assert (close.general, close.words) == (0x01, [0x0107])
    assert plc.stats()["o2t_rejected"]["unknown_id"] == 1


def test_tcp_refuse_closes_sessions_and_refuses_connects_until_normal(sim, originator):
    plc = sim()
    org = originator(plc)
    plc.tcp_mode("refuse")
    with pytest.raises(ConnectionError):
        org.recv_encap(timeout=5)
    with pytest.raises(ConnectionRefusedError):
        Originator(plc.address, plc.encap_port)
    plc.tcp_mode("normal")
    assert originator(plc).session != 0


def test_tcp_silent_accepts_connections_but_answers_nothing(sim, originator):
    plc = sim()
    before = originator(plc)
    plc.tcp_mode("silent")
    late = originator(plc, register=False)  # waits in the backlog
    late.send_encap(0x65, struct.pack("<HH", 1, 0), session=0)
    before.send_encap(0x63, session=0)
    for org in (late, before):
        with pytest.raises((socket.timeout, TimeoutError)):
            org.recv_encap(timeout=0.5)
    plc.tcp_mode("normal")
    assert originator(plc).session != 0


def test_restart_resets_sessions_forgets_connections_and_comes_back(sim, originator):
    plc = sim()
    org = originator(plc)
    open_connection(org)
    org.recv_t2o()
    mark = plc.mark()
    plc.restart(down_s=1.0)
    with pytest.raises(ConnectionError):
        org.recv_encap(timeout=5)
    with pytest.raises(ConnectionRefusedError):
        Originator(plc.address, plc.encap_port)
    plc.wait_event("restart_done", since=mark)
    org.drain()
    assert quiet_for(org, 0.2)
    fresh = originator(plc)
    opened = open_connection(fresh)
    assert fresh.recv_t2o().connection_id == opened.t2o_id
    assert plc.wait_event("session_close", since=mark)["reason"] == "restart"


def _check_wrong_id(d: bytes, t2o_id: int, last_seq: int):
    assert parse_t2o(d, ("", 0)).connection_id != t2o_id


def _check_truncated(d: bytes, t2o_id: int, last_seq: int):
    assert struct.unpack_from("<H", d, 16)[0] > len(d) - 18
    assert struct.unpack_from("<I", d, 6)[0] == t2o_id


def _check_wrong_length(d: bytes, t2o_id: int, last_seq: int):
    parsed = parse_t2o(d, ("", 0))  # well formed...
    assert len(parsed.data) != 32  # ...but not the announced size


def _check_stale_seq(d: bytes, t2o_id: int, last_seq: int):
    parsed = parse_t2o(d, ("", 0))
    assert parsed.connection_id == t2o_id and parsed.encap_seq <= last_seq


def _check_valid(d: bytes, t2o_id: int, last_seq: int):
    parsed = parse_t2o(d, ("", 0))
    assert (parsed.connection_id, parsed.encap_seq, len(parsed.data)) == (t2o_id, last_seq + 1, 32)


def _check_oversize(d: bytes, t2o_id: int, last_seq: int):
    parsed = parse_t2o(d, ("", 0))
    assert parsed.connection_id == t2o_id and len(parsed.data) > 1000


@pytest.mark.parametrize("kind, check, from_foreign", [
    ("wrong_id", _check_wrong_id, False),
    ("truncated", _check_truncated, False),
    ("wrong_length", _check_wrong_length, False),
    ("stale_seq", _check_stale_seq, False),
    ("foreign_source", _check_valid, True),
    ("oversize", _check_oversize, False),
])
def test_injected_datagrams_have_the_fault_and_use_up_no_sequence_number(
        sim, originator, kind, check, from_foreign):
    plc = sim()
    org = originator(plc)
    opened = open_connection(org)
    org.recv_t2o()
    plc.pause()
    last_seq = plc.state()["connections"][0]["t2o"]["encap_seq"]
    org.drain()
    result = plc.inject(kind)
    datagram, source = org.recv_raw()
    assert datagram.hex(" ").upper() == result["datagram"]
    check(datagram, opened.t2o_id, last_seq)
    want_source = ("127.0.0.99" if from_foreign else plc.address, plc.io_port)
    assert source == want_source
    plc.resume()
    assert org.recv_t2o().encap_seq == last_seq + 1


def test_inject_without_a_connection_is_an_error(sim):
    plc = sim()
    with pytest.raises(Exception, match="no established connection"):
        plc.inject("wrong_id")


def test_python_api_drives_an_adapter_in_this_process():
    options = SimPlcOptions(encap_port=0, io_port=0, address="127.0.0.1")
    with SimPlc(options) as plc, Originator("127.0.0.1", plc.encap_port) as org:
        org.register()
        plc.refuse_next(0x01, 0x0113)
        refused, _ = org.forward_open(RM75E, t2o_size=34)
        assert refused.words == [0x0113]
        opened = open_connection(org)
        org.recv_t2o()
        plc.pause()
        assert plc.state()["paused"] is True
        plc.resume()
        assert plc.inject("wrong_id")["t2o_id"] == f"0x{opened.t2o_id:08X}"
        assert plc.stats()["forward_opens"] == 2
        assert [e["event"] for e in plc.events("forward_open")] == ["forward_open"] * 2
    assert [e["event"] for e in plc.events()][-1] == "stopped"
