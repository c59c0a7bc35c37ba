"""Faults on the edge host with acknowledged publishing: the local nats-server killed and started
again (the bridge keeps what the stream did not acknowledge and sends it again, with the same id),
and the bridge stopped and started again, in its process or a new one (a new run: no id reused)."""
import time

from store_checks import assert_exactly_once, stopped_counts
from testkit.helpers import wait_until


def test_local_server_killed_loses_and_doubles_nothing(topology, make_bridge):
    bridge = make_bridge()
    wait_until(lambda: bridge.counts()["published"] >= 1000, timeout=60, what="acknowledged samples")
    for _ in range(2):
        topology.edge.stop()  # SIGKILL, as a crash
        time.sleep(3.0)  # the local server down: the bridge holds what it cannot publish
        topology.edge.start()
        published = bridge.counts()["published"]
        wait_until(lambda: bridge.counts()["published"] >= published + 1000, timeout=60,
                   what="acknowledged samples after the restart")
    counts = stopped_counts(bridge)
    assert_exactly_once(topology, [counts["published"]])


def test_bridge_restarted_reuses_no_id(topology, make_bridge):
    runs = []
    bridge = make_bridge()
    before = 0
    for restart in range(3):
        wait_until(lambda: bridge.counts()["published"] >= before + 1000, timeout=60, what="acknowledged samples")
        total = stopped_counts(bridge)["published"]  # the counters go on across starts
        runs.append(total - before)
        before = total
        if restart < 2:
            assert bridge.start_again()["started"]
    # A new process, as after a restart of the gateway.
    bridge.close()
    bridge = make_bridge()
    wait_until(lambda: bridge.counts()["published"] >= 1000, timeout=60, what="acknowledged samples")
    runs.append(stopped_counts(bridge)["published"])
    assert_exactly_once(topology, runs)
