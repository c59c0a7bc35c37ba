"""A JetStream stream with three replicas captures the bridge's subject with no change to quarvel:
it stores what the bridge published, each sample once, also across the loss of one node."""
import time

from conftest import SUBJECT, SampleTally, wait_until
from testkit.nats_request import create_stream, stream_message, stream_state


def test_stream_with_three_replicas_keeps_the_samples_through_a_node_loss(cluster, make_plc, make_bridge):
    create_stream(cluster.urls[0], "SAMPLES", [SUBJECT], replicas=3)
    bridge = make_bridge(make_plc(), cluster.seed_list)
    wait_until(lambda: stream_state(cluster.urls[0], "SAMPLES")["messages"] >= 100, what="stored samples")

    node = cluster.publisher_node()
    survivor = cluster.urls[(node + 1) % 3]
    began = time.monotonic()
    cluster.nodes[node].stop()
    bridge.wait_log(r"NATS reconnected: ", since=began, timeout=30)
    stored = stream_state(survivor, "SAMPLES")["messages"]
    wait_until(lambda: stream_state(survivor, "SAMPLES")["messages"] >= stored + 100, what="storing after the loss")
    bridge.stop()

    state = stream_state(survivor, "SAMPLES")
    tally = SampleTally()
    tally.add([stream_message(survivor, "SAMPLES", sequence)
               for sequence in range(state["first_seq"], state["last_seq"] + 1)])
    counts = bridge.counts()
    assert tally.doubled == 0
    # At most once: the stream never holds more than the bridge handed to nats.c.
    assert state["messages"] <= counts["published"]
    assert len(tally.cycles) == state["messages"]
    # What is lost is what was on its way to the killed node: well under a second of samples.
    assert counts["published"] - state["messages"] < 200
