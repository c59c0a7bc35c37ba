"""Encapsulation sessions of the simulated PLC: commands, statuses and session ends."""
from __future__ import annotations

import socket
import struct
import time

import pytest


def test_register_session_returns_a_handle_and_echoes_body_and_context(sim, originator):
    plc = sim()
    org = originator(plc, register=False)
    ctx = b"ctx-1234"
    org.send_encap(0x65, struct.pack("<HH", 1, 0), session=0, context=ctx)
    (command, length, handle, status, context, options), body = org.recv_encap()
    assert (command, length, status, context, options) == (0x65, 4, 0, ctx, 0)
    assert handle != 0
    assert body == b"\x01\x00\x00\x00"
    event = plc.wait_event("session_open")
    assert event["session"] == f"0x{handle:08X}"


@pytest.mark.parametrize("command, body, session, want_status, want_session", [
    # RegisterSession with another protocol version or with option flags
    (0x65, struct.pack("<HH", 2, 0), 0, 0x69, 0),
    (0x65, struct.pack("<HH", 1, 1), 0, 0x69, 0),
    # RegisterSession whose body is not 4 bytes
    (0x65, b"\x01\x00", 0, 0x65, 0),
    # an unknown command, and SendUnitData (no class-3 connections here)
    (0x0099, b"", None, 0x01, None),
    (0x0070, b"", None, 0x01, None),
    # SendRRData and UnRegisterSession with a handle that is not this session's
    (0x6F, bytes(16), 0xDEADBEEF, 0x64, 0xDEADBEEF),
    (0x66, b"", 0xDEADBEEF, 0x64, 0xDEADBEEF),
])
def test_wrong_requests_get_the_status_a_device_gives(sim, originator, command, body, session,
                                                      want_status, want_session):
    plc = sim()
    org = originator(plc, register=command != 0x65)
    org.send_encap(command, body, session=session)
    (r_command, length, r_session, status, _, _), _ = org.recv_encap()
    assert r_command == command
    assert status == want_status
    assert r_session == (org.session if want_session is None else want_session)
    # The connection stays usable after the refusal.
    org.send_encap(0x63, session=0)
    assert org.recv_encap()[0][3] == 0


def test_second_register_session_is_refused_with_the_existing_handle(sim, originator):
    plc = sim()
    org = originator(plc)
    first = org.session
    org.send_encap(0x65, struct.pack("<HH", 1, 0), session=0)
    (_, _, handle, status, _, _), _ = org.recv_encap()
    assert (status, handle) == (0x01, first)


def test_nop_and_nonzero_options_get_no_reply(sim, originator):
    plc = sim()
    org = originator(plc)
    org.nop(b"anything")
    org.send_encap(0x63, session=0, options=1)  # dropped without a word
    org.send_encap(0x63, session=0, context=b"after-it")
    (command, _, _, status, context, _), _ = org.recv_encap()
    assert (command, status, context) == (0x63, 0, b"after-it")
    assert plc.wait_event("encap_dropped")["reason"] == "non-zero options"


def test_list_identity_describes_the_device(sim, originator):
    plc = sim()
    org = originator(plc, register=False)
    org.send_encap(0x63, session=0)
    (_, _, _, status, _, _), body = org.recv_encap()
    assert status == 0
    count, item_type, item_len = struct.unpack_from("<HHH", body)
    assert (count, item_type, item_len) == (1, 0x000C, len(body) - 6)
    assert struct.unpack_from("<H", body, 6)[0] == 1  # protocol version
    family, port, addr = struct.unpack_from(">hH4s", body, 8)  # sockaddr: big-endian
    assert (family, port, socket.inet_ntoa(addr)) == (2, plc.encap_port, plc.address)
    vendor, device_type, product, major, minor, _, serial, name_len = struct.unpack_from(
        "<HHHBBHIB", body, 24)
    assert (device_type, product, major, minor) == (0x0C, 1, 1, 1)
    name = body[39:39 + name_len]
    assert name == b"quarvel simplc"
    assert body[39 + name_len:] == b"\x03"  # state: operational


def test_list_services_offers_cip_over_tcp_and_class1_over_udp(sim, originator):
    plc = sim()
    org = originator(plc, register=False)
    org.send_encap(0x04, session=0)
    (_, _, _, status, _, _), body = org.recv_encap()
    assert status == 0
    assert body == struct.pack("<HHHHH", 1, 0x0100, 20, 1, 0x0120) + b"Communications\0\0"


def test_unregister_session_closes_the_tcp_connection_without_reply(sim, originator):
    plc = sim()
    org = originator(plc)
    org.unregister()
    with pytest.raises(ConnectionError):
        org.recv_encap(timeout=5)
    assert plc.wait_event("session_close")["reason"] == "unregister"


def test_idle_session_is_closed_and_traffic_keeps_it_open(sim, originator):
    plc = sim(session_idle=1.0)
    quiet = originator(plc)
    busy = originator(plc)
    mark = plc.mark()
    for _ in range(8):  # NOPs paced over 1.6 s, longer than the idle time
        busy.nop()
        time.sleep(0.2)
    close = plc.wait_event("session_close", since=mark, timeout=10)
    assert close["reason"] == "idle timeout"
    assert close["session"] == f"0x{quiet.session:08X}"
    with pytest.raises(ConnectionError):
        quiet.recv_encap(timeout=5)
    busy.send_encap(0x63, session=0)
    assert busy.recv_encap()[0][3] == 0
