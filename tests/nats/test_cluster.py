"""The bridge on a three-node NATS cluster: seed lists, the connected node killed or stalled.
Through every fault the worker keeps the PLC connection alive and the bridge publishes again."""
import time

import pytest

from nats_production_fixtures import SampleTally, stall_and_count_every_sample, repeats_sent
from nats_production_fixtures import cluster, make_bridge, make_plc, make_subscriber  # noqa: F401  (fixtures)
from testkit.helpers import wait_until
from testkit.nats_server import free_tcp_port

SEED_LISTS = {
    "all three": lambda urls, dead: ",".join(urls),
    "blanks around": lambda urls, dead: " " + " , ".join(urls) + " ",
    "dead seed first": lambda urls, dead: f"{dead},{urls[1]}",
    "one seed": lambda urls, dead: urls[2],
}


@pytest.mark.parametrize("seeds", SEED_LISTS.values(), ids=SEED_LISTS.keys())
def test_seed_list_connects_and_publishes(cluster, make_plc, make_bridge, make_subscriber, seeds):
    dead = f"nats://127.0.0.1:{free_tcp_port()}"  # nothing listens there
    subscriber = make_subscriber(cluster.urls[0])
    bridge = make_bridge(make_plc(), seeds(cluster.urls, dead))
    subscriber.collect(20, timeout=30)
    assert bridge.counts()["running"]
    assert not any("No server available" in line for line in bridge.log)


def _publishing_node(cluster) -> int:
    found = []
    wait_until(lambda: found.append(cluster.publisher_node()) or found[-1] is not None, what="publisher's node")
    return found[-1]


FAULTS = {
    "killed": (lambda node: node.stop(), lambda node: None),
    "stalled": (lambda node: node.pause(), lambda node: node.resume()),
}


@pytest.mark.parametrize("fault", FAULTS.values(), ids=FAULTS.keys())
def test_connected_node_fault_fails_over_without_losing_the_plc(cluster, make_plc, make_bridge, make_subscriber,
                                                                fault):
    inflict, heal = fault
    plc = make_plc()
    bridge = make_bridge(plc, cluster.seed_list)
    node = _publishing_node(cluster)
    subscriber = make_subscriber(cluster.urls[(node + 1) % 3])
    tally = SampleTally()
    tally.add(subscriber.collect(50, timeout=30))

    began = time.monotonic()
    inflict(cluster.nodes[node])
    try:
        bridge.wait_log(r"NATS connection lost", since=began, timeout=30)
        line = bridge.wait_log(r"NATS reconnected: ", since=began, timeout=30)
        assert cluster.urls[node] not in line
        # Samples reach the subscriber again while the faulty node is still down or stalled.
        received_after = bridge.counts()["received"]
        tally.add(subscriber.collect(100, timeout=30))
        wait_until(lambda: bridge.counts()["published"] > received_after + 100, what="publishing after failover")
    finally:
        heal(cluster.nodes[node])

    time.sleep(1.0)  # samples after the healed node is back, so the tally spans the whole fault
    tally.add(subscriber.drain(window=1.0))
    counts = bridge.counts()
    # The worker was never held long enough for the PLC to drop the I/O connection.
    assert counts["reconnects"] == 0
    assert not any("EIP connection lost" in line for line in bridge.log)
    # Samples the stalled node had not confirmed go again: only those may come twice.
    repeats = repeats_sent(bridge.log)
    assert tally.doubled <= repeats, (tally.doubled, repeats)
    assert counts["published"] <= counts["received"]


@pytest.mark.parametrize("size", [8, 509])
def test_every_sample_counted_as_published_reaches_a_subscriber_through_a_node_stall(cluster, make_plc, make_bridge,
                                                                                    make_subscriber, size):
    # One seed, so that the stalled node is known; the bridge learns the others from it.
    # 1,000 samples/s; a subscriber on another node, subscribed before the first sample.
    subscriber = make_subscriber(cluster.urls[0])
    bridge = make_bridge(make_plc(t2o_size=size), cluster.urls[1], t2o_size=size, rpi=1000)
    tally = stall_and_count_every_sample(cluster.nodes[1], bridge, subscriber)
    assert tally.distinct == tally.published, (tally.distinct, tally.published)
    line = bridge.wait_log(r"NATS reconnected: ")
    assert cluster.urls[1] not in line
