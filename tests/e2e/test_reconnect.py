"""Loss of the I/O connection: detection, reconnect attempts every 3 s, recovery, stop while retrying."""
from testkit.helpers import assert_in_order, wait_until


def test_paused_production_is_detected_and_the_connection_reopened(plc, make_bridge, subscriber, log):
    # Supervision timeout: (4 << 2) x 10 ms = 160 ms.
    bridge = make_bridge(plc.address, rpi=10_000, connection_timeout_multiplier=2)
    assert bridge.start() is True
    wait_until(lambda: bridge.get_published_count() >= 10, what="samples before the pause")

    mark = log.mark()
    plc.pause()
    # When the loss must be seen (exactly 160 ms of silence) is checked on a fake time in the
    # scanner's tests; the 30 s here only catches a loss never seen.
    log.wait_for(r"EIP connection closed by the PLC", since=mark, timeout=30)
    received_at_loss = bridge.get_received_count()
    plc.resume()
    # The lost connection is Forward Closed first, so the PLC frees its owner point at once and
    # the first attempt is not refused as an ownership conflict.
    log.wait_for(r"Reconnected successfully \(attempt 1\)", since=mark, timeout=20)
    closes = plc.forward_closes()
    assert len(closes) == 1 and closes[0]["result"]["general"] == 0
    wait_until(lambda: bridge.get_received_count() >= received_at_loss + 20, what="samples after reconnection")
    assert bridge.get_reconnect_count() == 1
    bridge.stop()

    texts = log.texts(mark)
    assert_in_order(texts, ["EIP connection closed by the PLC", "EIP connection lost, attempting reconnection...",
                            "Closing EIP connection...", "Reconnect attempt 1...",
                            f"Connecting to EIP PLC: {plc.address}", "Reconnected successfully *"])
    assert not any(text.startswith("Exception initializing EIP") for text in texts)
    assert bridge.get_published_count() == bridge.get_received_count()
    assert len(subscriber.drain(window=0.5)) == bridge.get_published_count()
    assert repr(bridge).endswith(" reconnects=1>")


def test_plc_away_for_several_attempts_then_back(plc, make_bridge, log):
    bridge = make_bridge(plc.address)
    assert bridge.start() is True
    wait_until(lambda: bridge.get_received_count() > 0, what="samples")
    mark = log.mark()
    plc.tcp_mode("refuse")
    plc.drop_all()
    log.wait_for(r"Reconnect attempt 2 failed, retrying in 3s\.\.\.", since=mark, timeout=20)
    plc.tcp_mode("normal")
    line = log.wait_for(r"Reconnected successfully \(attempt [3-9]\)", since=mark, timeout=20)
    assert bridge.get_reconnect_count() == 1
    received = bridge.get_received_count()
    wait_until(lambda: bridge.get_received_count() > received + 10, what="samples after recovery")
    bridge.stop()

    lines = log.lines[mark:]
    failures = [l for l in lines if "failed, retrying in 3s..." in l]
    assert failures[0] == "[WARNING] Reconnect attempt 1 failed, retrying in 3s..."
    assert failures[1] == "[WARNING] Reconnect attempt 2 failed, retrying in 3s..."
    attempts = [l for l in lines if l.startswith("[INFO] Reconnect attempt ")]
    assert attempts[:3] == ["[INFO] Reconnect attempt 1...", "[INFO] Reconnect attempt 2...",
                            "[INFO] Reconnect attempt 3..."]
    assert any(l.startswith("[ERROR] Exception initializing EIP: ") for l in lines)
    assert "Reconnected successfully" in line


def test_stop_during_the_retry_wait_returns_promptly(plc, make_bridge, log):
    bridge = make_bridge(plc.address)
    assert bridge.start() is True
    wait_until(lambda: bridge.get_received_count() > 0, what="samples")
    mark = log.mark()
    plc.tcp_mode("refuse")
    plc.drop_all()
    log.wait_for(r"Reconnect attempt 1 failed", since=mark, timeout=20)  # written as the 3 s wait begins
    # That the stop ends the wait at once, with no time passing, is decided on a fake time in
    # tests/bridge/RetryWaitTest.cpp; a bound on this stop's wall time would be the machine's load.
    bridge.stop()
    texts = log.texts(mark)
    assert "Reconnect attempt 2..." not in texts
    assert_in_order(texts, ["Stopping Quarvel...", "Worker thread finishing", "Closing EIP connection...",
                            "Closing NATS connection...", "Bridge stopped - *"])
    assert bridge.get_reconnect_count() == 0


def test_a_forward_close_after_the_plc_restarted_is_a_warning(plc, make_bridge, log):
    """Restarted: the PLC forgot the connection (Forward Close: target connection not found).
    Restarting: it refuses the new session the Forward Close needs. Neither is an error."""
    bridge = make_bridge(plc.address)
    assert bridge.start() is True
    wait_until(lambda: bridge.get_received_count() > 0, what="samples")
    mark = log.mark()
    plc.drop_all()  # forgotten, its sessions kept: the Forward Close is answered 0x0107
    forgotten = log.wait_for(r"Forward Close not needed", since=mark, timeout=20)
    log.wait_for(r"Reconnected successfully", since=mark, timeout=20)
    wait_until(lambda: bridge.get_reconnect_count() == 1, what="the first reconnection counted")

    restarting = log.mark()
    plc.tcp_mode("refuse")  # every session closed, connections refused
    plc.drop_all()
    refused = log.wait_for(r"Forward Close not delivered", since=restarting, timeout=20)
    plc.tcp_mode("normal")
    log.wait_for(r"Reconnected successfully", since=restarting, timeout=30)
    bridge.stop()
    assert forgotten == (f"[WARNING] Forward Close not needed, the PLC no longer holds the connection (it restarted): "
                         f"Forward Close to {plc.address}:44818 refused: general status 0x01 (connection failure), "
                         "extended status 0x0107 (target connection not found)")
    assert refused.startswith("[WARNING] Forward Close not delivered, the PLC refuses connections (restarting): "
                              f"Forward Close to {plc.address}:44818: ")
    assert refused.endswith(f"; on a new session: TCP connect to {plc.address}:44818 failed: Connection refused")
    assert not any(line.startswith("[ERROR] Error in forward close") for line in log.lines[mark:])


def test_stop_after_a_refused_attempt_says_that_no_forward_close_was_sent(plc, make_bridge, log):
    bridge = make_bridge(plc.address)
    assert bridge.start() is True
    wait_until(lambda: bridge.get_received_count() > 0, what="samples")
    mark = log.mark()
    plc.refuse_next()  # the first attempt's session opens, its Forward Open is refused
    plc.drop_all()
    log.wait_for(r"Reconnect attempt 1 failed", since=mark, timeout=20)
    closes_before = len(plc.forward_closes())  # the lost connection's, before the attempt
    bridge.stop()  # within the 3 s before the next attempt
    texts = log.texts(mark)
    assert "Reconnect attempt 2..." not in texts
    assert_in_order(texts, ["Closing EIP connection...", "No Forward Close sent: no I/O connection was open",
                            "Closing NATS connection..."])
    assert "Forward Close sent" not in texts
    assert len(plc.forward_closes()) == closes_before
