"""Devices that answer in their own way: error replies with an uncounted item after the declared
ones, and a failed start that must leave no session at the PLC and no port bound."""
import re
import socket

import pytest

from testkit.helpers import T2O_SIZE, counter_data, free_udp_port, wait_until


def test_a_heartbeat_point_behind_trailing_items_opens_on_a_non_default_port(make_plc, make_bridge, subscriber,
                                                                            log):
    # The first answer is the heartbeat-size refusal, carrying an item its count does not declare.
    plc = make_plc(o2t_heartbeat_strict=True, error_trailing_item=True)
    bridge = make_bridge(plc.address)
    assert bridge.start() is True
    wait_until(lambda: bridge.get_published_count() >= 20, what="20 published samples")
    bridge.stop()

    opens = plc.forward_opens()
    assert [(o["o2t_params"]["raw"], o["result"]["general"]) for o in opens] == [("0x4806", 1), ("0x4802", 0)]
    assert opens[0]["result"]["extended"] == 0x0127
    assert opens[0]["sockaddr_t2o"]["port"] != 2222  # asked on the bridge's own port
    log.wait_for(r"^\[INFO\] Forward Open to .*: the O->T point is a heartbeat point \(size 2\)")
    assert not [line for line in log.lines if "malformed" in line]
    messages = subscriber.drain(window=0.5)
    assert len(messages) == bridge.get_published_count() > 0
    for payload in messages:
        data = payload[2:]
        assert len(data) == T2O_SIZE and data == counter_data(int.from_bytes(data[:4], "little"))


REFUSALS = [
    # refuse_next arguments, the reason in the error line
    ({"general": 0x01, "extended": 0x0100},
     r"general status 0x01 \(connection failure\), extended status 0x0100 \(connection in use"),
    ({"general": 0x01, "extended": 0x0113},
     r"general status 0x01 \(connection failure\), extended status 0x0113 "),
    ({"general": 0x08}, r"general status 0x08 \(service not supported\)"),
]


@pytest.mark.parametrize("refusal, reason", REFUSALS, ids=["in_use", "out_of_connections", "not_supported"])
def test_a_refused_start_names_the_status_and_holds_neither_port_nor_session(make_plc, make_bridge, log, refusal,
                                                                              reason):
    plc = make_plc(error_trailing_item=True)
    port = free_udp_port()
    bridge = make_bridge(plc.address, port=port)
    plc.refuse_next(**refusal)
    mark = log.mark()
    assert bridge.start() is False

    texts = log.texts(mark)
    first = texts.index(f"Connecting to EIP PLC: {plc.address}")
    # The refusal's own status, not "malformed", and no further line about what was released.
    assert texts[first + 1].startswith(f"Exception initializing EIP: Forward Open to {plc.address}:44818 refused: ")
    assert re.search(reason, texts[first + 1]), texts[first + 1]
    assert texts[first + 2] == "Failed to initialize EIP"
    # The bridge object lives on with the failed attempt's objects, yet the port is free and the
    # PLC holds no session for it.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
        other.bind(("0.0.0.0", port))
    wait_until(lambda: plc.state()["sessions"] == [], timeout=10, what="the session to be closed at the PLC")
    # The simulator's events arrive on their own stream, possibly after its state answer.
    wait_until(lambda: plc.events("session_close"), timeout=10, what="the session_close event")
    assert [event["reason"] for event in plc.events("session_close")] == ["unregister"]
    del bridge


def test_a_device_that_imposes_multicast_is_closed_and_named_not_reported_started(make_plc, make_bridge, log):
    # Answers our point-to-point request with group 239.192.1.32, to which it would produce.
    plc = make_plc(t2o_multicast="impose")
    port = free_udp_port()
    bridge = make_bridge(plc.address, port=port)
    mark = log.mark()
    assert bridge.start() is False
    assert bridge.is_running() is False

    texts = log.texts(mark)
    first = texts.index(f"Connecting to EIP PLC: {plc.address}")
    assert texts[first + 1] == (
        f"Exception initializing EIP: Forward Open to {plc.address}:44818: the device produces T->O as multicast "
        "to 239.192.1.32:2222, not the point-to-point connection asked for; the connection was closed (Forward "
        "Close); to receive it, ask for multicast: configure_connection(t2o=\"multicast\"), plant key "
        "t2o = \"multicast\"")
    assert texts[first + 2] == "Failed to initialize EIP"
    assert [o["result"]["general"] for o in plc.forward_opens()] == [0]
    closes = plc.forward_closes()
    assert [c["result"]["general"] for c in closes] == [0]
    assert closes[0]["serial"] == plc.forward_opens()[0]["serial"]
    # Nothing held: the port is free, and the PLC has neither the connection nor the session.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
        other.bind(("0.0.0.0", port))
    wait_until(lambda: plc.state()["sessions"] == [], timeout=10, what="the session to be closed at the PLC")
    assert plc.stats()["live_connections"] == 0
