"""The only NATS server stalls (SIGSTOP): the worker keeps serving the PLC, the bridge sees the dead
server within seconds, publishes again after it resumes, and stop() does not wait for it."""
import time

from nats_production_fixtures import make_bridge, make_plc, make_subscriber  # noqa: F401  (fixtures)
from testkit.bridge_process import ReceiveWatch
from testkit.helpers import wait_until
from testkit.nats_server import NatsServer

STALL_S = 8.0


def test_stalled_server_neither_freezes_the_worker_nor_stops_publishing_for_good(make_plc, make_bridge,
                                                                                make_subscriber):
    with NatsServer() as server:
        subscriber = make_subscriber(server.url)
        bridge = make_bridge(make_plc(), server.url)  # 200 samples/s, PLC drops us after 2.56 s
        subscriber.collect(20, timeout=30)
        watch = ReceiveWatch(bridge)
        began = time.monotonic()
        server.pause()
        try:
            bridge.wait_log(r"NATS connection lost", since=began, timeout=STALL_S + 10)
            time.sleep(max(0.0, began + STALL_S - time.monotonic()))
        finally:
            server.resume()
        bridge.wait_log(r"NATS reconnected: ", since=began, timeout=30)
        frozen = watch.finish()
        published = bridge.counts()["published"]
        wait_until(lambda: bridge.counts()["published"] > published + 50, what="publishing after the stall")
        subscriber.drain(window=1.0)
        subscriber.collect(20, timeout=30)  # and the samples published now reach a subscriber

        # Samples were drained all along: the longest standstill is far below the PLC's 2.56 s.
        assert frozen < 1.5, frozen
        assert bridge.counts()["reconnects"] == 0
        assert not any("EIP connection lost" in line for line in bridge.log)
        lost_at = [line for line in bridge.log if "NATS connection lost" in line]
        assert len(lost_at) >= 1


def test_stop_during_a_stall_returns_within_bounds(make_plc, make_bridge):
    with NatsServer() as server:
        bridge = make_bridge(make_plc(), server.url)
        wait_until(lambda: bridge.counts()["published"] > 20, what="publishing")
        began = time.monotonic()
        server.pause()
        try:
            bridge.wait_log(r"NATS connection lost", since=began, timeout=30)
            seconds = bridge.stop()
        finally:
            server.resume()
        # nats.c may hold its lock for one connect timeout (5 s) and the close waits for it: a
        # bound in seconds, where an unbounded wait lasted as long as the stall.
        assert seconds < 15.0, seconds
        assert not bridge.counts()["running"]
