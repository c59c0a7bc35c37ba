"""The system refuses a new thread: start() fails and closes what it had opened; a NATS connection
attempt that gets no thread is counted as failed and the bridge runs on. The process never aborts."""
import pytest

from nats_production_fixtures import make_bridge, make_plc  # noqa: F401  (fixtures)
from testkit.bridge_process import BridgeProcess
from testkit.helpers import SUBJECT, T2O_SIZE, assert_in_order, free_udp_port
from testkit.nats_server import NatsServer
from testkit.thread_failure import refusing_threads_env

REFUSED = "Resource temporarily unavailable"


# std::threads that start before the refusal: start makes the outbox's thread, then the worker.
@pytest.mark.parametrize("threads_before_failure", [0, 1], ids=["outbox", "worker"])
def test_refused_thread_fails_start_and_closes_what_it_opened(threads_before_failure, make_plc):
    plc = make_plc()
    with NatsServer() as server:
        bridge = BridgeProcess(plc.address, server.url, SUBJECT, env=refusing_threads_env(threads_before_failure),
                               t2o_size=T2O_SIZE, rpi=5000, port=free_udp_port())
        with pytest.raises(RuntimeError, match="bridge did not start"):
            bridge.start()
    assert_in_order(bridge.log, ["[INFO] EIP connection opened successfully",
                                 f"[ERROR] Failed to start a bridge thread: {REFUSED}",
                                 "[INFO] Closing EIP connection...", "[INFO] Closing NATS connection..."])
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
