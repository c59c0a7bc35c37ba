"""The worker sleeps until its connection needs it: a datagram, a heartbeat or supervision
deadline, or a stop. Counted on the worker thread itself, against the simulated PLC."""
import time

import pytest

from testkit.helpers import assert_in_order, voluntary_switches, wait_until

WORKER = "quarvel-worker"


def heartbeats(plc) -> int:
    return plc.stats()["o2t_accepted"]


@pytest.mark.parametrize("rate, most_wakeups_per_heartbeat", [(None, 3), (1000, None)],
                         ids=["silent", "1000-samples-per-s"])
def test_heartbeats_keep_their_interval_and_a_silent_bridge_wakes_for_them_alone(make_plc, make_bridge, rate,
                                                                                  most_wakeups_per_heartbeat):
    rpi_s = 0.05
    plc = make_plc(**({"rate": rate} if rate else {}))
    # Supervision of 512 RPIs: a paused PLC is not declared lost during the count.
    bridge = make_bridge(plc.address, rpi=int(rpi_s * 1e6), connection_timeout_multiplier=7)
    assert bridge.start() is True
    wait_until(lambda: bridge.get_received_count() >= 5, what="5 samples")
    if rate is None:
        plc.pause()
        received = bridge.get_received_count()
        time.sleep(0.3)  # the datagrams sent before the pause are taken
    # The stretch ends at events, not at a time: 40 heartbeats (and, under load, 1,000 samples)
    # after it began, whatever the machine's load makes of their pace. When each heartbeat is due
    # is checked exactly on a fake time in the scanner's tests.
    counted = 40
    start, switches_before, heartbeats_before = time.monotonic(), voluntary_switches(WORKER), heartbeats(plc)
    received_before = bridge.get_received_count()
    wait_until(lambda: heartbeats(plc) - heartbeats_before >= counted
               and (rate is None or bridge.get_received_count() - received_before >= rate),
               timeout=60, what=f"{counted} heartbeats", interval=0.05)
    elapsed = time.monotonic() - start
    wakeups, sent = voluntary_switches(WORKER) - switches_before, heartbeats(plc) - heartbeats_before

    # Never faster than the RPI, however long the stretch took.
    assert sent <= elapsed / rpi_s + 2, f"{sent} heartbeats in {elapsed:.2f} s at RPI {rpi_s} s"
    if most_wakeups_per_heartbeat is not None:
        assert bridge.get_received_count() == received, "the paused PLC still sent data"
        assert wakeups <= most_wakeups_per_heartbeat * sent, \
            f"{wakeups} wake-ups of the worker for {sent} heartbeats in {elapsed:.2f} s"
    assert bridge.is_running() and bridge.get_reconnect_count() == 0
    bridge.stop()


def _connected_with_a_heartbeat_far_away(make_plc, make_bridge, log):
    plc = make_plc()
    # Heartbeats 10 minutes apart: the worker's next wake of its own is the session's NOP, 30 s
    # after the open.
    bridge = make_bridge(plc.address, rpi=600_000_000, connection_timeout_multiplier=7)
    assert bridge.start() is True
    wait_until(lambda: heartbeats(plc) >= 1, what="the first heartbeat")
    return bridge


def _waiting_to_reconnect(make_plc, make_bridge, log):
    plc = make_plc()
    bridge = make_bridge(plc.address, rpi=10_000, connection_timeout_multiplier=0)
    assert bridge.start() is True
    plc.stop()
    log.wait_for(r"Reconnect attempt 1 failed, retrying in 3s")  # the next attempt is 3 s away
    return bridge


# A stop that sat out the wait would take until the worker woke on its own: the NOP about 30 s
# after the open when connected. The 10 s are many times a stop's few milliseconds, and only a
# hang guard. Reconnecting, the wait is 3 s: that a stop ends it with no time passing is checked
# on a fake time (tests/bridge/RetryWaitTest.cpp); here the real one ends the run in order.
@pytest.mark.parametrize("waiting, most_seconds", [(_connected_with_a_heartbeat_far_away, 10.0),
                                                   (_waiting_to_reconnect, None)],
                         ids=["connected", "reconnecting"])
def test_stop_ends_the_workers_wait_at_once(make_plc, make_bridge, log, waiting, most_seconds):
    bridge = waiting(make_plc, make_bridge, log)
    mark = log.mark()
    start = time.monotonic()
    bridge.stop()
    took = time.monotonic() - start
    if most_seconds is not None:
        assert took < most_seconds, f"stop() took {took:.2f} s"
    texts = log.texts(mark)
    assert_in_order(texts, ["Stopping Quarvel...", "Worker thread finishing", "Bridge stopped - *"])
    assert not any(text.startswith("Reconnect attempt 2") for text in texts)
