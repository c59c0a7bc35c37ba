"""Class-1 I/O of the simulated PLC: T->O production and O->T supervision."""
from __future__ import annotations

import socket
import struct
import time

import pytest

from testkit.helpers import wait_until
from testkit.originator import assembly_path

RM75E = assembly_path(4, 2, 1)


def open_connection(plc, org, *, t2o_data: int = 32, **kwargs):
    reply, opened = org.forward_open(RM75E, t2o_size=t2o_data + 2, **kwargs)
    assert opened is not None, reply
    return opened


def no_datagram_within(org, seconds: float) -> bool:
    try:
        org.recv_raw(timeout=seconds)
    except (socket.timeout, TimeoutError):
        return True
    return False


def test_t2o_datagrams_are_sequenced_and_carry_the_counter(sim, originator):
    plc = sim()
    org = originator(plc)
    opened = open_connection(plc, org, rpi_us=5000)
    for n in range(1, 21):
        d = org.recv_t2o()
        assert (d.connection_id, d.encap_seq, d.cip_seq) == (opened.t2o_id, n, n)
        assert d.source == (plc.address, plc.io_port)
        assert struct.unpack_from("<I", d.data)[0] == n - 1
        assert d.data[4:] == bytes((n - 1 + i) & 0xFF for i in range(4, 32))


def test_cip_sequence_count_advances_only_when_the_data_changes(sim, originator):
    plc = sim(pattern="constant", value="0102", t2o_size=4)
    org = originator(plc)
    open_connection(plc, org, t2o_data=4, rpi_us=5000)
    seen = [org.recv_t2o() for _ in range(5)]
    assert [(d.cip_seq, d.data) for d in seen] == [(1, b"\x01\x02\x00\x00")] * 5
    assert [d.encap_seq for d in seen] == [1, 2, 3, 4, 5]
    plc.set_data(b"\xAA\xBB\xCC\xDD")
    d = wait_until(lambda: (lambda x: x if x.data == b"\xAA\xBB\xCC\xDD" else None)(
        org.recv_t2o()), what="new data")
    assert d.cip_seq == 2
    assert [org.recv_t2o().cip_seq for _ in range(3)] == [2, 2, 2]
    plc.set_data(b"\xAA\xBB\xCC\xDD")  # the same bytes again: nothing new
    after = plc.state()["connections"][0]["t2o"]["encap_seq"]
    later = [d for d in (org.recv_t2o() for _ in range(40)) if d.encap_seq > after]
    assert later and {d.cip_seq for d in later} == {2}


@pytest.mark.parametrize("command, args, want, counts", [
    ("skip", {"cycles": 3}, [4, 5, 6, 7, 8], (3, 0)),  # after the last count seen: 3 never go out
    ("skip", {"every": 3}, [1, 2, 4, 5, 7, 8], None),  # goes on skipping: no final count
    ("repeat", {"count": 2}, [0, 0, 1, 2, 3], (0, 2)),
])
def test_cycles_are_skipped_and_counts_repeated_on_command(sim, originator, command, args, want, counts):
    plc = sim()
    org = originator(plc)
    open_connection(plc, org, rpi_us=5000)
    last = org.recv_t2o().cip_seq
    plc.pause()  # between two cycles: the command takes effect after a known one
    producer = plc.state()["connections"][0]["t2o"]
    while last != producer["cip_seq"]:
        last = org.recv_t2o().cip_seq
    getattr(plc, command)(**args)
    plc.resume()
    assert [org.recv_t2o().cip_seq - producer["cip_seq"] for _ in want] == want
    after = plc.state()["connections"][0]["t2o"]
    if counts is not None:
        assert (after["skipped"], after["repeated"]) == counts


def test_t2o_goes_to_port_2222_without_a_sockaddr_item(sim, originator):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    local_ip = "127.0.0.1"
    for n in range(2, 250):
        try:
            sock.bind((f"127.0.0.{n}", 2222))
            local_ip = f"127.0.0.{n}"
            break
        except OSError:
            continue
    else:
        sock.close()
        pytest.skip("UDP port 2222 is taken on every 127.0.0.x (a scanner holds 0.0.0.0:2222)")
    with sock:
        plc = sim()
        org = originator(plc, local_ip=local_ip)
        reply, opened = org.forward_open(RM75E, t2o_size=34, send_t2o_port=False)
        assert reply.item_order == [0x0000, 0x00B2, 0x8000]
        sock.settimeout(5)
        data, source = sock.recvfrom(2048)
        assert struct.unpack_from("<I", data, 6)[0] == opened.t2o_id
        assert source == (plc.address, plc.io_port)
        assert plc.forward_opens()[0]["result"]["t2o_dest"] == f"{local_ip}:2222"


@pytest.mark.parametrize("options, rpi_us, want_api_us, want_rate", [
    ({}, 10000, 10000, 100.0),
    ({"rate": 2000}, 20000, 500, 2000.0),
])
def test_production_keeps_the_granted_interval(sim, originator, options, rpi_us, want_api_us,
                                               want_rate):
    plc = sim(**options)
    org = originator(plc)
    opened = open_connection(plc, org, rpi_us=rpi_us)
    assert opened.t2o_api_us == want_api_us
    assert plc.state()["connections"][0]["t2o"]["period_ns"] == want_api_us * 1000
    first = org.recv_t2o()
    last = first
    while last.received_ns - first.received_ns < 1.5e9:
        last = org.recv_t2o()
    rate = (last.encap_seq - first.encap_seq) / ((last.received_ns - first.received_ns) / 1e9)
    # The schedule is exact (above); what arrives only has to show it is kept, not the RPI's
    # rate (40 times slower in the second case): a producer in Python on a loaded machine falls
    # behind at times.
    assert 0.5 * want_rate < rate < 1.5 * want_rate


def test_count_stops_production_after_n_datagrams(sim, originator):
    plc = sim(count=25)
    org = originator(plc)
    opened = open_connection(plc, org, rpi_us=2000)
    assert [org.recv_t2o().encap_seq for _ in range(25)] == list(range(1, 26))
    done = plc.wait_event("production_done")
    assert (done["t2o_id"], done["sent"]) == (f"0x{opened.t2o_id:08X}", 25)
    assert no_datagram_within(org, 0.3)
    assert plc.state()["connections"][0]["state"] == "established"


def test_timestamp_mode_carries_the_monotonic_send_time(sim, originator):
    plc = sim(timestamp=True, t2o_size=16)
    org = originator(plc)
    open_connection(plc, org, t2o_data=16, rpi_us=5000)
    seen = [org.recv_t2o() for _ in range(5)]
    for d in seen:
        sent_ns = struct.unpack_from("<Q", d.data)[0]
        assert 0 <= d.received_ns - sent_ns < 1e9
    assert [d.cip_seq for d in seen] == [d.encap_seq for d in seen]  # new data every time


def test_heartbeats_keep_the_connection_and_silence_ends_it_like_a_device(sim, originator):
    plc = sim()
    org = originator(plc)
    # 50 ms x (4 << 2) = 800 ms without an accepted O->T datagram ends the connection.
    opened = open_connection(plc, org, rpi_us=50000, multiplier=2)
    org.start_heartbeats(opened)
    time.sleep(1.5)  # longer than the 800 ms timeout: heartbeats alone keep the connection
    conn = plc.state()["connections"][0]
    assert conn["state"] == "established"
    assert conn["o2t_accepted"] >= 10 and conn["run_idle"] == 1
    mark = plc.mark()
    org.stop_heartbeats()
    timeout = plc.wait_event("connection_timeout", since=mark)
    assert timeout["timeout_ms"] == 800
    closed = plc.wait_event("session_close", since=mark)
    assert closed["reason"] == "connection timeout"
    with pytest.raises(ConnectionError):
        org.recv_encap(timeout=5)
    org.drain()
    assert no_datagram_within(org, 0.3)
    # The timed-out connection can still be closed from a fresh session.
    again = originator(plc)
    assert again.forward_close(opened).general == 0
    assert plc.forward_closes()[0]["result"]["state_before"] == "timed_out"


def test_the_first_heartbeat_is_awaited_for_the_initial_timeout(sim, originator):
    plc = sim(first_timeout=1.5)
    org = originator(plc)
    open_connection(plc, org, rpi_us=20000, multiplier=0)  # regular timeout 80 ms
    opened_at = plc.wait_event("forward_open")["time"]
    timed_out_at = plc.wait_event("connection_timeout", timeout=15)["time"]
    assert timed_out_at - opened_at >= 1.5


def _send_wrong_id(org, opened, other):
    org.send_o2t(opened, struct.pack("<HI", 1, 1), connection_id=opened.o2t_id ^ 0xFFFF)


def _send_from_other_address(org, opened, other):
    seq = org._o2t_seq.get(opened.o2t_id, 0) + 1
    org.send_o2t(opened, struct.pack("<HI", seq, 1), seq=seq, sock=other)


def _send_wrong_size(org, opened, other):
    org.send_o2t(opened, struct.pack("<H", 1))


def _send_stale_seq(org, opened, other):
    org.send_o2t(opened, struct.pack("<HI", 1, 1), seq=1)


def _send_truncated(org, opened, other):
    datagram = struct.pack("<HHHIIHH", 2, 0x8002, 8, opened.o2t_id, 99, 0x00B1, 6) + b"\x01\x00"
    org.udp.sendto(datagram, opened.o2t_dest)


@pytest.mark.parametrize("send, reason", [
    (_send_wrong_id, "unknown_id"),
    (_send_from_other_address, "wrong_source"),
    (_send_wrong_size, "wrong_size"),
    (_send_stale_seq, "stale_seq"),
    (_send_truncated, "malformed"),
])
def test_only_valid_o2t_datagrams_feed_the_watchdog(sim, originator, send, reason):
    plc = sim()
    org = originator(plc, local_ip="127.0.0.2")
    opened = open_connection(plc, org, rpi_us=50000, multiplier=1)  # 400 ms
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.3", 0))
    with other:
        org.heartbeat(opened)  # seq 1, accepted
        mark = plc.mark()
        deadline = time.monotonic() + 10
        while not plc.events("connection_timeout") and time.monotonic() < deadline:
            send(org, opened, other)
            time.sleep(0.05)
    plc.wait_event("connection_timeout", since=mark)
    stats = plc.stats()
    assert stats["o2t_accepted"] == 1
    assert stats["o2t_rejected"][reason] >= 3


@pytest.mark.parametrize("options, o2t_size, payload, accepted, run_idle", [
    ({}, 6, struct.pack("<HI", 1, 1), True, 1),
    ({}, 6, struct.pack("<HI", 1, 0), True, 0),
    ({"o2t_heartbeat_strict": True}, 2, struct.pack("<H", 1), True, None),
    ({"o2t_heartbeat_strict": True}, 2, struct.pack("<HI", 1, 1), False, None),
])
def test_o2t_point_takes_its_own_format(sim, originator, options, o2t_size, payload, accepted,
                                        run_idle):
    plc = sim(**options)
    org = originator(plc)
    opened = open_connection(plc, org, o2t_size=o2t_size)
    org.send_o2t(opened, payload)
    conn = wait_until(lambda: (lambda c: c if c["o2t_accepted"] or c["o2t_rejected"] else None)(
        plc.state()["connections"][0]), what="O->T datagram counted")
    assert conn["o2t_accepted"] == (1 if accepted else 0)
    assert conn["run_idle"] == run_idle


def test_sine_pattern_gives_int16_channels_spread_over_a_turn(sim, originator):
    plc = sim(pattern="sine", sine_period=0.2, t2o_size=8)
    org = originator(plc)
    open_connection(plc, org, t2o_data=8, rpi_us=5000)
    samples = [struct.unpack("<4h", org.recv_t2o().data) for _ in range(120)]  # 3 turns
    for channel in range(4):
        values = [s[channel] for s in samples]
        assert max(values) - min(values) > 40000
    # Four channels, a quarter turn apart: channel 2 is channel 0 upside down.
    assert all(abs(s[0] + s[2]) <= 1 and abs(s[1] + s[3]) <= 1 for s in samples)
