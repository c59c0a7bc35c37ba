"""Datagrams on the bridge's UDP port that are not the PLC's regular T->O data: malformed, from
another address, for another connection, stale, of the wrong length, of the largest size. None
is published as a sample, none ends the connection, none costs a regular sample."""
import socket
import time

import pytest

from testkit.helpers import HOLDING_TIMEOUT_MULTIPLIER, counter_data, is_counter_sample, settle, wait_until
from datagrams import hostile_set

T2O_SIZE = 8


def counter_cycles(payloads: list[bytes]) -> list[int]:
    return [int.from_bytes(p[2:6], "little") for p in payloads]


def check_clean_flow(bridge, subscriber) -> None:
    """Every published sample is the PLC's, unaltered, none is missing, and the connection held."""
    assert bridge.is_running()
    assert bridge.get_reconnect_count() == 0
    bridge.stop()
    payloads = settle(subscriber)
    assert len(payloads) == bridge.get_published_count() == bridge.get_received_count()
    foreign = [p.hex() for p in payloads if not is_counter_sample(p, T2O_SIZE)]
    assert foreign == []
    cycles = counter_cycles(payloads)
    assert cycles == list(range(cycles[0], cycles[0] + len(cycles))), "a regular sample was lost"


INJECTIONS = [
    ("wrong_id", "unknown source or connection ID"),
    ("truncated", "malformed datagram"),
    ("wrong_length", "connected data of the wrong size"),
    ("stale_seq", "stale encapsulation sequence number"),
    ("foreign_source", "unknown source or connection ID"),
    ("oversize", "connected data of the wrong size"),
]


@pytest.mark.parametrize("kind, reason", INJECTIONS, ids=[kind for kind, _ in INJECTIONS])
def test_injected_datagrams_are_dropped_and_cost_no_regular_sample(plc, make_bridge, subscriber, stderr_log,
                                                                   kind, reason):
    bridge = make_bridge(plc.address, t2o_size=T2O_SIZE, connection_timeout_multiplier=HOLDING_TIMEOUT_MULTIPLIER)
    assert bridge.start() is True
    wait_until(lambda: bridge.get_received_count() >= 20, what="samples")
    injected = plc.inject(kind, count=50)
    received = bridge.get_received_count()
    wait_until(lambda: bridge.get_received_count() >= received + 30, what="samples after the injection")
    source = injected["source"].split(":")[0]
    stderr_log.wait_for(rf"^\[WARNING\] Dropped \d+ datagram\(s\) on local UDP port \d+, the last one: "
                        rf"{reason} from {source.replace('.', '[.]')}:\d+$", timeout=10)
    check_clean_flow(bridge, subscriber)


def test_crafted_datagrams_from_the_plcs_address_are_all_dropped(plc, make_bridge, subscriber, stderr_log):
    bridge = make_bridge(plc.address, t2o_size=T2O_SIZE, connection_timeout_multiplier=HOLDING_TIMEOUT_MULTIPLIER)
    assert bridge.start() is True
    wait_until(lambda: bridge.get_received_count() >= 20, what="samples")
    connection = plc.state()["connections"][0]
    connection_id = int(connection["t2o_id"], 16)
    port = int(connection["t2o_dest"].split(":")[1])

    # From the PLC's own address, so that every datagram reaches the per-connection checks.
    sent = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        sender.bind((plc.address, 0))
        for round_ in range(3):
            sequence = plc.state()["connections"][0]["t2o"]["encap_seq"]
            for name, datagrams in hostile_set(connection_id, sequence, T2O_SIZE, seed=round_).items():
                for data in datagrams:
                    sender.sendto(data, ("127.0.0.1", port))
                    sent += 1
                time.sleep(0.002)  # a steady flood, not a burst that overflows the socket buffer
    received = bridge.get_received_count()
    wait_until(lambda: bridge.get_received_count() >= received + 30, what="samples after the flood")
    stderr_log.wait_for(r"^\[WARNING\] Dropped \d+ datagram\(s\) on local UDP port", timeout=10)
    assert sent > 900
    check_clean_flow(bridge, subscriber)


def test_counter_data_helper_matches_the_simulated_plc():
    # The checks above rely on this: the cycle number first, then a ramp.
    assert counter_data(0x01020304, 8) == bytes([4, 3, 2, 1, 8, 9, 10, 11])
