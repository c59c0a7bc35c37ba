"""start and stop from Python: guards, repeated cycles, failures and destruction while running."""
import gc
import os
import time

import pytest

from testkit.helpers import assert_in_order, free_udp_port, wait_until
from testkit.nats_server import free_tcp_port
from testkit.simplc_process import pick_address


def native_threads() -> int:
    return len(os.listdir("/proc/self/task"))


def test_start_and_stop_guards_and_counters_across_cycles(plc, make_bridge, log):
    bridge = make_bridge(plc.address)
    bridge.stop()
    assert log.texts()[-1] == "Bridge is already stopped"

    assert bridge.start() is True
    mark = log.mark()
    assert bridge.start() is False
    # The worker's first line may come late, after the second start.
    assert [l for l in log.lines[mark:] if l != "[INFO] Worker thread started"] == [
        "[WARNING] Bridge is already running"]
    assert bridge.is_running() is True
    wait_until(lambda: bridge.get_received_count() >= 10, what="samples")
    bridge.stop()
    first_total = bridge.get_received_count()
    mark = log.mark()
    assert bridge.stop() is None
    assert log.lines[mark:] == ["[WARNING] Bridge is already stopped"]

    assert bridge.start() is True
    wait_until(lambda: bridge.get_received_count() >= first_total + 10, what="more samples")
    bridge.stop()
    total = bridge.get_received_count()
    assert total == bridge.get_published_count() > first_total
    assert log.texts()[-1] == f"Bridge stopped - Messages received: {total} - Messages published: {total}"
    assert len(plc.forward_opens()) == 2 and len(plc.forward_closes()) == 2
    assert len({fo["serial"] for fo in plc.forward_opens()}) == 2  # a new triad for every open
    assert repr(bridge) == f"<Quarvel running=False received={total} published={total} reconnects=0>"


def test_destroying_a_running_bridge_stops_it(plc, make_bridge, log):
    bridge = make_bridge(plc.address)
    assert bridge.start() is True
    wait_until(lambda: bridge.get_received_count() > 0, what="samples")
    import quarvel
    standalone = quarvel.Quarvel(plc.address, bridge_nats_url(log), "x", port=free_udp_port(), t2o_size=8, rpi=10_000)
    bridge.stop()
    # Counted after a first bridge: nats.c keeps library threads of its own from its first use on,
    # whichever test of the process came first.
    threads_idle = native_threads()
    mark = log.mark()
    assert standalone.start() is True
    assert native_threads() > threads_idle
    del standalone
    gc.collect()
    texts = log.texts(mark)
    assert texts[0] == "Starting Quarvel..."
    assert_in_order(texts, ["Bridge destroyed while running - stopping...", "Stopping Quarvel...",
                            "Worker thread finishing", "Forward Close sent", "Closing NATS connection...",
                            "Bridge stopped - *"])
    # Hang guards: nats.c ends its own threads after the destructor returns, later on a busy machine.
    wait_until(lambda: plc.stats()["live_connections"] == 0, timeout=60, what="no live connection at the PLC")
    assert len(plc.forward_closes()) == 2
    wait_until(lambda: native_threads() <= threads_idle, timeout=60, what="threads to end")


def bridge_nats_url(log) -> str:
    line = next(text for text in log.texts() if text.startswith("Connecting to NATS: "))
    return line.removeprefix("Connecting to NATS: ")


def test_unreachable_nats_fails_before_any_eip_step(plc, make_bridge, log):
    bridge = make_bridge(plc.address, nats_url=f"nats://127.0.0.1:{free_tcp_port()}")
    mark = log.mark()
    assert bridge.start() is False
    assert bridge.is_running() is False
    texts = log.texts(mark)
    assert texts[:3] == ["Starting Quarvel...", texts[1], texts[2]]
    assert texts[1].startswith("Connecting to NATS: nats://127.0.0.1:")
    assert texts[2].startswith("Error connecting to NATS: ")
    assert texts[3:] == ["Failed to initialize NATS"]
    assert plc.forward_opens() == []


def test_unreachable_plc_fails_and_closes_nats(make_bridge, log):
    address = pick_address()  # nothing listens there
    bridge = make_bridge(address)
    mark = log.mark()
    assert bridge.start() is False
    assert bridge.is_running() is False
    lines = log.lines[mark:]
    texts = [line.split("] ", 1)[1] for line in lines]
    assert texts[:4] == ["Starting Quarvel...", texts[1], "Connected to NATS successfully",
                         f"Connecting to EIP PLC: {address}"]
    assert lines[4].startswith("[ERROR] Exception initializing EIP: ") and address in lines[4]
    assert texts[5:] == ["Failed to initialize EIP", "Closing NATS connection..."]
    # The bridge is stopped and can be started again later.
    assert bridge.start() is False


@pytest.mark.parametrize("general, extended, text", [
    (0x01, 0x0106, "0x0106"),
    (0x01, 0x0113, "0x0113"),
    (0x08, None, "0x08"),
])
def test_refused_forward_open_is_reported_with_its_status(plc, make_bridge, log, general, extended, text):
    plc.refuse_next(general, extended)
    bridge = make_bridge(plc.address)
    mark = log.mark()
    assert bridge.start() is False
    error = next(line for line in log.lines[mark:] if line.startswith("[ERROR] Exception initializing EIP: "))
    assert text in error
    assert_in_order(log.texts(mark), ["Failed to initialize EIP", "Closing NATS connection..."])
    assert bridge.is_running() is False
    assert plc.stats()["live_connections"] == 0


def test_two_bridges_in_one_process_and_a_port_taken_twice(make_plc, make_bridge, subscriber, log):
    first_plc, second_plc = make_plc(), make_plc()
    first = make_bridge(first_plc.address)
    second = make_bridge(second_plc.address)
    assert first.start() is True and second.start() is True
    wait_until(lambda: first.get_published_count() >= 20 and second.get_published_count() >= 20,
               what="samples from both PLCs")

    clash_port = int(next(t for t in log.texts() if t.startswith("Quarvel created - PLC: " + first_plc.address))
                     .split(" port=")[1].split()[0])
    third_plc = make_plc()
    third = make_bridge(third_plc.address, port=clash_port)
    mark = log.mark()
    assert third.start() is False
    error = next(line for line in log.lines[mark:] if "Exception initializing EIP: " in line)
    assert str(clash_port) in error
    assert third_plc.stats()["live_connections"] == 0

    first.stop()
    second.stop()
    total = first.get_published_count() + second.get_published_count()
    assert len(subscriber.drain(window=0.5)) == total
