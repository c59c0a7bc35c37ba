"""Forward Open and Forward Close as the simulated PLC validates and answers them."""
from __future__ import annotations

import struct

import pytest

from testkit.originator import (
    CM_PATH, ORIGINATOR_SERIAL, VENDOR, assembly_path, forward_close_body, forward_open_body,
    sockaddr_item,
)

RM75E = assembly_path(4, 2, 1)


def triad_bytes(serial: int, vendor: int = VENDOR, originator_serial: int = ORIGINATOR_SERIAL):
    return struct.pack("<HHI", serial, vendor, originator_serial)


def test_forward_open_bytes_of_the_bridge_get_a_device_like_reply(sim, originator):
    plc = sim(t2o_size=3)
    org = originator(plc)
    # The bridge's request byte for byte (T->O 3 data bytes, RPI 2000 us, multiplier 5),
    # asking for T->O on this originator's port.
    cip = bytes.fromhex(
        "54 02 20 06 24 01 0A 05 00 00 00 00 01 00 00 20 EF BE 56 01 45 23 01 00 05 00 00 00"
        "D0 07 00 00 06 48 D0 07 00 00 05 48 01 04 20 04 24 04 2C 02 2C 01")
    reply = org.send_rr_data(cip, sockaddr_item(0x8001, org.udp_port), 1)
    assert reply.encap_status == 0
    assert (reply.service, reply.general, reply.words) == (0xD4, 0, [])
    assert reply.item_order == [0x0000, 0x00B2, 0x8000, 0x8001]
    assert len(reply.data) == 26
    o2t_id, t2o_id = struct.unpack_from("<II", reply.data)
    assert t2o_id == 0x20000001  # point-to-point T->O: the originator's choice stands
    assert o2t_id not in (0, t2o_id)
    assert reply.data[8:] == (bytes.fromhex("EF BE 56 01 45 23 01 00")
                              + struct.pack("<II", 2000, 2000) + b"\x00\x00")
    # O->T goes to the adapter's I/O port; the address 0 means "the target's address".
    assert reply.items[0x8000] == struct.pack(">hH", 2, plc.io_port) + bytes(12)
    assert reply.items[0x8001] == struct.pack(">hH", 2, org.udp_port) + bytes(12)
    first = org.recv_t2o()
    assert (first.connection_id, first.encap_seq, len(first.data)) == (0x20000001, 1, 3)
    assert first.source == (plc.address, plc.io_port)
    close = org.send_rr_data(bytes.fromhex(
        "4E 02 20 06 24 01 0A 05 EF BE 56 01 45 23 01 00 04 00 20 04 24 04 2C 02 2C 01"))
    assert (close.service, close.general, close.data) == (
        0xCE, 0, bytes.fromhex("EF BE 56 01 45 23 01 00 00 00"))


def test_forward_open_is_recorded_decoded_field_by_field(sim, originator):
    plc = sim(t2o_size=16)
    org = originator(plc)
    reply, opened = org.forward_open(RM75E, t2o_size=18, rpi_us=5000, multiplier=3,
                                     serial=0x1234, t2o_id=0x20000042)
    assert opened is not None
    (record,) = plc.forward_opens()
    assert record["serial"] == "0x1234"
    assert record["vendor"] == VENDOR
    assert record["originator_serial"] == f"0x{ORIGINATOR_SERIAL:08X}"
    assert record["t2o_id"] == "0x20000042"
    assert record["o2t_id"] == "0x00000000"
    assert (record["o2t_rpi_us"], record["t2o_rpi_us"], record["multiplier"]) == (5000, 5000, 3)
    assert record["o2t_params"] == {"raw": "0x4806", "size": 6, "type": "point-to-point",
                                    "priority": "scheduled", "fixed": True,
                                    "redundant_owner": False}
    assert record["t2o_params"]["size"] == 18
    assert (record["transport"], record["transport_class"], record["trigger"]) == (
        "0x01", 1, "cyclic")
    assert record["path"] == "20 04 24 04 2C 02 2C 01"
    assert record["path_decoded"]["class"] == 4
    assert record["path_decoded"]["config_instance"] == 4
    assert record["path_decoded"]["connection_points"] == [2, 1]
    assert record["sockaddr_o2t"] is None
    assert record["sockaddr_t2o"] == {"family": 2, "port": org.udp_port, "address": "0.0.0.0"}
    result = record["result"]
    assert result["general"] == 0
    assert result["o2t_id"] == f"0x{opened.o2t_id:08X}"
    assert result["t2o_dest"] == f"127.0.0.1:{org.udp_port}"
    assert result["timeout_ms"] == 160  # 5 ms RPI x (4 << 3)
    printed = plc.wait_event("forward_open")
    assert printed["path"] == record["path"] and printed["result"] == result


def _fo(path=RM75E, **fields):
    base = dict(serial=0x0777, t2o_id=0x20000777, path=path, o2t_params=0x4806,
                t2o_params=0x4822)
    base.update(fields)
    return forward_open_body(**base)


@pytest.mark.parametrize("options, body, general, words", [
    # sizes: the expected full connection size comes back
    ({}, _fo(o2t_params=0x4802), 0x01, [0x0127, 6]),
    ({"o2t_heartbeat_strict": True}, _fo(o2t_params=0x4806), 0x01, [0x0127, 2]),
    ({}, _fo(t2o_params=0x480A), 0x01, [0x0128, 34]),
    ({"t2o_size": 8}, _fo(t2o_params=0x4822), 0x01, [0x0128, 10]),
    # connection points and path
    ({}, _fo(path=assembly_path(5, 2, 1)), 0x01, [0x0315]),
    ({}, _fo(path=assembly_path(4, 3, 1)), 0x01, [0x012F]),
    ({}, _fo(path=assembly_path(4, 2, 9)), 0x01, [0x012F]),
    ({}, _fo(path=bytes.fromhex("20 05 24 04 2C 02 2C 01")), 0x01, [0x012F]),
    ({}, _fo(path=bytes.fromhex("20 C8 24 04 2C 02 2C 01")), 0x01, [0x0315]),
    ({}, _fo(path=bytes.fromhex("20 04 24 04 2C 02")), 0x01, [0x0315]),
    ({}, _fo(path=bytes.fromhex("24 04 2C 02 2C 01")), 0x01, [0x0315]),
    ({}, _fo(path=bytes.fromhex("20 04 24 04 2C 02 2C 01 30 03")), 0x04, []),
    ({}, _fo(path=bytes.fromhex("01 05 20 04 24 04 2C 02 2C 01")), 0x01, [0x0311]),
    ({}, _fo(path=bytes.fromhex("34 04 63 00 0C 00 01 00 01 01") + RM75E), 0x01, [0x0114]),
    ({}, _fo(path=bytes.fromhex("34 04 00 00 2B 00 00 00 00 00") + RM75E), 0x01, [0x0115]),
    ({}, _fo(path=bytes.fromhex("34 04 00 00 00 00 00 00 02 01") + RM75E), 0x01, [0x0116]),
    ({}, _fo(path=bytes.fromhex("34 05 00 00 00 00 00 00 00 00") + RM75E), 0x01, [0x0315]),
    # the path size byte disagrees with the bytes that follow
    ({}, _fo(path_words=3), 0x15, []),
    ({}, _fo(path_words=5), 0x13, []),
    # transport class / trigger other than class 1 cyclic client
    ({}, _fo(transport=0x03), 0x01, [0x0103]),
    ({}, _fo(transport=0x11), 0x01, [0x0103]),
    ({}, _fo(transport=0x81), 0x01, [0x0103]),
    # connection types, multiplier and RPI
    ({}, _fo(o2t_params=0x0806, t2o_params=0x0822), 0x01, [0x0132]),
    ({}, _fo(o2t_params=0x2806), 0x01, [0x0123]),
    ({}, _fo(t2o_params=0x2822), 0x01, [0x0124]),
    ({"t2o_multicast": "require"}, _fo(t2o_params=0x4822), 0x01, [0x0124]),
    ({"listen_only_o2t": 153, "t2o_multicast": "offer"}, _fo(path=assembly_path(4, 153, 1), o2t_params=0x4802, t2o_params=0x2822), 0x01,
     [0x0119]),
    ({}, _fo(multiplier=8), 0x01, [0x0133]),
    ({}, _fo(rpi_us=0), 0x01, [0x0111]),
    ({"min_rpi_us": 1000}, _fo(rpi_us=500, t2o_rpi_us=2000), 0x01,
     [0x0112, 0x0002, 1000, 0, 2000, 0]),
])
def test_forward_open_refusals_carry_the_devices_status(sim, originator, options, body,
                                                        general, words):
    plc = sim(**options)
    org = originator(plc)
    reply = org.forward_open_raw(body, t2o_port=org.udp_port)
    assert (reply.encap_status, reply.service, reply.general, reply.words) == (
        0, 0xD4, general, words)
    assert reply.data == triad_bytes(0x0777) + b"\x00\x00"  # triad, remaining path size 0
    assert plc.forward_opens()[0]["result"]["general"] == general
    assert plc.state()["connections"] == []


@pytest.mark.parametrize("options, path, o2t_params, t2o_params", [
    ({"preset": "clipx", "t2o_size": 8}, assembly_path(1, 101, 100), 0x4806, 0x480A),
    ({"o2t_heartbeat_strict": True}, RM75E, 0x4802, 0x4822),
    ({"o2t_size": 4}, RM75E, 0x480A, 0x4822),  # 4 data bytes + run/idle header
    ({"o2t_size": 4, "o2t_no_run_idle": True}, RM75E, 0x4806, 0x4822),
    ({"config": 150, "o2t": 300, "t2o": 400},
     bytes.fromhex("20 04 24 96 2D 00 2C 01 2D 00 90 01"), 0x4806, 0x4822),
    ({}, bytes.fromhex("20 04 24 04 24 02 24 01"), 0x4806, 0x4822),  # points as instances
    ({}, bytes.fromhex("01 00 34 04 00 00 00 00 00 00 01 00") + RM75E, 0x4806, 0x4822),
    ({}, RM75E + bytes.fromhex("80 01 AA BB"), 0x4806, 0x4822),  # configuration data
])
def test_forward_open_accepted_for_matching_points_and_sizes(sim, originator, options, path,
                                                            o2t_params, t2o_params):
    plc = sim(**options)
    org = originator(plc)
    reply = org.forward_open_raw(_fo(path=path, o2t_params=o2t_params, t2o_params=t2o_params),
                                 t2o_port=org.udp_port)
    assert (reply.general, reply.words) == (0, [])
    assert org.recv_t2o().connection_id == 0x20000777
    assert len(org.recv_t2o().data) == (t2o_params & 0x1FF) - 2


@pytest.mark.parametrize("mode, t2o_params", [("offer", 0x2822), ("require", 0x2822), ("impose", 0x4822)])
def test_multicast_t2o_gets_a_group_and_a_target_chosen_id_that_later_consumers_share(sim, originator, mode,
                                                                                     t2o_params):
    # On loopback the reply is given but nothing is produced (multicast could leave the host).
    plc = sim(t2o_multicast=mode, multicast_group="239.1.2.3", input_only_o2t=152)
    org = originator(plc)
    reply = org.forward_open_raw(_fo(t2o_params=t2o_params), t2o_port=org.udp_port)
    assert (reply.general, reply.words) == (0, [])
    _, t2o_id = struct.unpack_from("<II", reply.data)
    assert t2o_id != 0x20000777  # the producer's choice, not the request's
    # The T->O sockaddr item names the group and port 2222, whatever the request asked for.
    assert reply.items[0x8001] == struct.pack(">hH", 2, 2222) + bytes([239, 1, 2, 3]) + bytes(8)
    (record,) = plc.forward_opens()
    assert (record["result"]["t2o_dest"], record["result"]["t2o_multicast"], record["result"]["t2o_produced"]) == (
        "239.1.2.3:2222", True, False)
    # An input-only connection on the same T->O data at the same interval joins that stream; at
    # another interval it is a stream of its own, on the next group.
    second = originator(plc, local_ip="127.0.0.3")
    for serial, rpi, group, shared in ((0x0778, 20000, 3, True), (0x0779, 40000, 4, False)):
        again = second.forward_open_raw(_fo(t2o_params=t2o_params, path=assembly_path(4, 152, 1), o2t_params=0x4802,
                                            serial=serial, t2o_rpi_us=rpi), t2o_port=second.udp_port)
        assert (again.general, again.items[0x8001][4:8]) == (0, bytes([239, 1, 2, group]))
        assert (struct.unpack_from("<I", again.data, 4)[0] == t2o_id) is shared
        assert plc.forward_opens()[-1]["result"]["t2o_shared"] is shared


def test_same_triad_is_in_use_and_another_owner_conflicts(sim, originator):
    plc = sim()
    first = originator(plc, local_ip="127.0.0.2")
    other = originator(plc, local_ip="127.0.0.3")
    _, opened = first.forward_open(RM75E, t2o_size=34, serial=0x0100)
    assert opened is not None
    again, _ = first.forward_open(RM75E, t2o_size=34, serial=0x0100)
    assert (again.general, again.words) == (0x01, [0x0100])
    conflict, _ = other.forward_open(RM75E, t2o_size=34, serial=0x0200, originator_serial=0x999)
    assert (conflict.general, conflict.words) == (0x01, [0x0106])
    assert first.forward_close(opened).general == 0
    _, taken_over = other.forward_open(RM75E, t2o_size=34, serial=0x0201,
                                       originator_serial=0x999)
    assert taken_over is not None


def test_input_only_connections_share_the_input_up_to_the_connection_limit(sim, originator):
    plc = sim(input_only_o2t=199, max_connections=3)
    owners = [originator(plc, local_ip=f"127.0.0.{n}") for n in (2, 3, 4, 5)]
    _, exclusive = owners[0].forward_open(RM75E, t2o_size=34)
    listeners = [org.forward_open(assembly_path(4, 199, 1), t2o_size=34, o2t_size=2)[1]
                 for org in owners[1:3]]
    assert exclusive is not None and all(listeners)
    full, _ = owners[3].forward_open(assembly_path(4, 199, 1), t2o_size=34, o2t_size=2)
    assert (full.general, full.words) == (0x01, [0x0113])
    for org, opened in zip(owners, [exclusive] + listeners):
        datagram = org.recv_t2o()
        assert datagram.connection_id == opened.t2o_id
        assert datagram.source[0] == plc.address
    state = plc.state()
    assert sorted(c["originator"].split(":")[0] for c in state["connections"]) == [
        "127.0.0.2", "127.0.0.3", "127.0.0.4"]


def test_forward_close_of_unknown_or_foreign_connection_is_refused(sim, originator):
    plc = sim()
    owner = originator(plc, local_ip="127.0.0.2")
    stranger = originator(plc, local_ip="127.0.0.3")
    unknown = owner.send_rr_data(bytes([0x4E, 0x02]) + CM_PATH
                                 + forward_close_body(serial=0x0BAD, path=RM75E))
    assert (unknown.service, unknown.general, unknown.words) == (0xCE, 0x01, [0x0107])
    assert unknown.data == triad_bytes(0x0BAD) + b"\x00\x00"
    _, opened = owner.forward_open(RM75E, t2o_size=34)
    foreign = stranger.forward_close(opened)
    assert (foreign.general, foreign.words) == (0x0F, [])
    assert owner.forward_close(opened).general == 0
    results = [(r["serial"], r["result"]["general"], r["result"]["extended"])
               for r in plc.forward_closes()]
    assert results == [("0x0BAD", 1, 0x0107), (f"0x{opened.serial:04X}", 0x0F, None),
                       (f"0x{opened.serial:04X}", 0, None)]


def test_refuse_next_answers_one_forward_open_with_the_chosen_status(sim, originator):
    plc = sim()
    org = originator(plc)
    plc.refuse_next(0x01, 0x0113, extra=(7,))
    refused, _ = org.forward_open(RM75E, t2o_size=34)
    assert (refused.general, refused.words) == (0x01, [0x0113, 7])
    _, opened = org.forward_open(RM75E, t2o_size=34)
    assert opened is not None


@pytest.mark.parametrize("cip, general", [
    (bytes.fromhex("0E 02 20 01 24 01 30 01"), 0x05),  # Identity object: not routed here
    (bytes.fromhex("52 02 20 06 24 01") + bytes(8), 0x08),  # Unconnected_Send
    (bytes.fromhex("5B 02 20 06 24 01") + bytes(40), 0x08),  # Large_Forward_Open
])
def test_other_requests_get_cip_errors(sim, originator, cip, general):
    plc = sim()
    org = originator(plc)
    reply = org.send_rr_data(cip)
    assert (reply.encap_status, reply.service, reply.general) == (0, cip[0] | 0x80, general)


def test_send_rr_data_without_null_address_item_is_incorrect_data(sim, originator):
    plc = sim()
    org = originator(plc)
    cpf = struct.pack("<HHHIHH", 2, 0x00A1, 4, 1, 0x00B2, 0)
    org.send_encap(0x6F, struct.pack("<IH", 0, 0) + cpf)
    (command, length, _, status, _, _), _ = org.recv_encap()
    assert (command, length, status) == (0x6F, 0, 0x03)


@pytest.mark.parametrize("quirk", [False, True], ids=["plain", "error_trailing_item"])
def test_error_replies_carry_an_uncounted_t2o_sockaddr_item_only_when_asked(sim, originator, quirk):
    plc = sim(t2o_size=8, error_trailing_item=quirk)
    org = originator(plc)
    refused, _ = org.forward_open(RM75E, t2o_size=40)  # the point takes 8 + 2
    assert (refused.general, refused.extended) == (0x01, 0x0128)
    assert refused.item_order == [0x0000, 0x00B2]  # the count declares two items either way
    expected = (struct.pack("<HH", 0x8001, 16) + struct.pack(">hH", 2, plc.io_port)
                + bytes(int(part) for part in plc.address.split(".")) + bytes(8))
    assert refused.trailing == (expected if quirk else b"")
    accepted, opened = org.forward_open(RM75E, t2o_size=10)
    assert opened is not None and accepted.trailing == b""


@pytest.mark.parametrize("claimed", [1, 0xFFFFFFFF])
def test_the_reply_can_claim_any_t2o_api_while_production_keeps_the_rpi(sim, originator, claimed):
    plc = sim(t2o_size=8, reply_t2o_api=claimed)
    org = originator(plc)
    _, opened = org.forward_open(RM75E, t2o_size=10, rpi_us=10_000)
    assert opened is not None
    assert (opened.o2t_api_us, opened.t2o_api_us) == (10_000, claimed)
    org.start_heartbeats(opened)
    first, later = org.recv_t2o(), None
    for _ in range(20):
        later = org.recv_t2o()
    # 20 intervals of 10 ms: neither 1 us nor 71 minutes apart.
    assert 0.1 <= (later.received_ns - first.received_ns) / 1e9 < 2.0
    org.stop_heartbeats()
