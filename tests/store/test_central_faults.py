"""The central cluster fails while the bridge publishes to the edge: the node leading the central
stream is killed, or all three nodes go down and come back. The edge stream holds the samples
meanwhile; the central stream then has each once, in order."""
import time

import pytest

from store_checks import assert_exactly_once, stopped_counts
from testkit.helpers import wait_until


def _leader_killed(topology):
    leader = topology.stream_leader()
    topology.central.nodes[leader].stop()
    time.sleep(5.0)  # the leader stays away while the two others elect a new one
    # The two others elect a new leader and go on sourcing without the killed node.
    topology.wait_forwarded(timeout=120)
    topology.central.nodes[leader].start()


def _cluster_down_and_back(topology):
    for node in topology.central.nodes:
        node.stop()
    time.sleep(10.0)  # the whole central cluster down: the edge holds what it cannot forward
    for node in topology.central.nodes:
        node.start()
    topology.central.wait_formed()
    topology.wait_leaf_connected()


FAULTS = {"stream leader killed": _leader_killed, "central cluster down and back": _cluster_down_and_back}


@pytest.mark.parametrize("fault", FAULTS.values(), ids=FAULTS.keys())
def test_central_fault_loses_and_doubles_nothing(topology, make_bridge, fault):
    bridge = make_bridge()
    wait_until(lambda: topology.central_state()["messages"] >= 500, timeout=60, what="samples at the centre",
               interval=0.25)
    fault(topology)
    wait_until(lambda: topology.central_state()["messages"] >= topology.edge_state()["messages"] - 100,
               timeout=120, what="forwarding after the fault", interval=0.25)
    counts = stopped_counts(bridge)
    assert_exactly_once(topology, [counts["published"]])
