"""The worker sleeps until its connection needs it: a datagram, a heartbeat or supervision
deadline, or a stop. Counted on the worker thread itself, against the simulated PLC."""
import time

import pytest

from testkit.helpers import voluntary_switches, wait_until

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
    window = 2.0  # the stretch whose heartbeats and wake-ups are counted
    start, switches_before, heartbeats_before = time.monotonic(), voluntary_switches(WORKER), heartbeats(plc)
    time.sleep(window)
    elapsed = time.monotonic() - start
    wakeups, sent = voluntary_switches(WORKER) - switches_before, heartbeats(plc) - heartbeats_before
    intervals = elapsed / rpi_s

    # Never faster than the RPI; late only by what a busy machine adds.
    assert 0.7 * intervals <= sent <= intervals + 2, f"{sent} heartbeats in {elapsed:.2f} s at RPI {rpi_s} s"
    if most_wakeups_per_heartbeat is not None:
        assert bridge.get_received_count() == received, "the paused PLC still sent data"
        assert wakeups <= most_wakeups_per_heartbeat * intervals, \
            f"{wakeups} wake-ups of the worker for {sent} heartbeats in {elapsed:.2f} s"
    else:
        assert bridge.get_received_count() >= 5 + 0.25 * rate * window  # the load was there
    assert bridge.is_running() and bridge.get_reconnect_count() == 0
    bridge.stop()


def _connected_with_a_heartbeat_far_away(make_plc, make_bridge, log):
    plc = make_plc()
    bridge = make_bridge(plc.address, rpi=5_000_000, connection_timeout_multiplier=7)
    assert bridge.start() is True
    wait_until(lambda: heartbeats(plc) >= 1, what="the first heartbeat")  # the next one is 5 s away
    return bridge


def _waiting_to_reconnect(make_plc, make_bridge, log):
    plc = make_plc()
    bridge = make_bridge(plc.address, rpi=10_000, connection_timeout_multiplier=0)
    assert bridge.start() is True
    plc.stop()
    log.wait_for(r"Reconnect attempt 1 failed, retrying in 3s")  # the next attempt is 3 s away
    return bridge


@pytest.mark.parametrize("waiting", [_connected_with_a_heartbeat_far_away, _waiting_to_reconnect],
                         ids=["connected", "reconnecting"])
def test_stop_ends_the_workers_wait_at_once(make_plc, make_bridge, log, waiting):
    bridge = waiting(make_plc, make_bridge, log)
    mark = log.mark()
    start = time.monotonic()
    bridge.stop()
    took = time.monotonic() - start
    # The Forward Close and the NATS close take a few milliseconds; the wait it ends, seconds.
    assert took < 1.0, f"stop() took {took:.2f} s"
    assert any(text == "Worker thread finishing" for text in log.texts(mark))
