"""The system refuses a new thread: start() raises the system's error with both connections open,
and stop() closes them; a NATS connection attempt that gets no thread is counted as failed and
the bridge runs on. The process never aborts."""
import pytest

from nats_production_fixtures import make_bridge, make_plc  # noqa: F401  (fixtures)
from testkit.bridge_process import BridgeProcess
from testkit.helpers import SUBJECT, T2O_SIZE, assert_in_order, free_udp_port
from testkit.nats_server import NatsServer
from testkit.thread_failure import refusing_threads_env

REFUSED = "Resource temporarily unavailable"


# std::threads that start before the refusal: start makes the outbox's thread, then the worker.
@pytest.mark.parametrize("threads_before_failure", [0, 1], ids=["outbox", "worker"])
def test_refused_thread_raises_and_stop_closes_what_start_opened(threads_before_failure, make_plc):
    plc = make_plc()
    with NatsServer() as server:
        bridge = BridgeProcess(plc.address, server.url, SUBJECT, env=refusing_threads_env(threads_before_failure),
                               t2o_size=T2O_SIZE, rpi=5000, port=free_udp_port())
        try:
            assert bridge.launch() == {"raised": f"RuntimeError: {REFUSED}"}
            assert bridge.counts()["running"]
            assert plc.forward_closes() == []
            bridge.stop()
            assert not bridge.counts()["running"]
        finally:
            bridge.close()
    assert_in_order(bridge.log, ["[INFO] EIP connection opened successfully",
                                 f"[ERROR] Failed to start a bridge thread: {REFUSED}", "[INFO] Stopping Quarvel...",
                                 "[INFO] Closing EIP connection...", "[INFO] Closing NATS connection...",
                                 "[INFO] Bridge stopped - *"])
    assert not any("Bridge started successfully" in line or "Worker thread" in line for line in bridge.log)
    assert len(plc.forward_closes()) == 1


def test_refused_connection_attempt_leaves_the_bridge_running(make_plc, make_bridge):
    # A subject longer than the server's control line limit: nats.c closes the connection for
    # good, and the bridge starts attempts at a new one, each on a thread of its own.
    with NatsServer(config="max_control_line: 1024") as server:
        bridge = make_bridge(make_plc(), server.url, subject="plant." + "x" * 1500, env=refusing_threads_env(2))
        bridge.wait_log(f"Could not start a NATS connection attempt: {REFUSED}", timeout=30)
        assert bridge.counts()["running"]
        bridge.stop()
    assert_in_order(bridge.log, ["[INFO] Stopping Quarvel...", "[INFO] Bridge stopped - *"])
