"""A JetStream stream with three replicas captures the bridge's subject with no change to quarvel:
it stores what the bridge published, also across the loss of one node; twice only what the bridge
sent again because the lost node had not confirmed it."""
import time

from nats_production_fixtures import SampleTally, repeats_sent
from nats_production_fixtures import cluster, make_bridge, make_plc  # noqa: F401  (fixtures)
from testkit.helpers import SUBJECT, wait_until
from testkit.nats_request import create_stream, stream_message, stream_state


def settled_state(url: str, timeout: float = 60.0) -> dict:
    """The stream's state once it answers again: after losing its leader it elects a new one."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return stream_state(url, "SAMPLES", timeout=3.0)
        except (OSError, RuntimeError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.5)


def test_stream_with_three_replicas_keeps_the_samples_through_a_node_loss(cluster, make_plc, make_bridge):
    create_stream(cluster.urls[0], "SAMPLES", [SUBJECT], replicas=3)
    bridge = make_bridge(make_plc(), cluster.seed_list)
    wait_until(lambda: stream_state(cluster.urls[0], "SAMPLES")["messages"] >= 100, what="stored samples")

    node = cluster.publisher_node()
    survivor = cluster.urls[(node + 1) % 3]
    began = time.monotonic()
    cluster.nodes[node].stop()
    bridge.wait_log(r"NATS reconnected: ", since=began, timeout=30)
    stored = settled_state(survivor)["messages"]
    wait_until(lambda: settled_state(survivor)["messages"] >= stored + 100, what="storing after the loss")
    bridge.stop()

    state = settled_state(survivor)
    tally = SampleTally()
    tally.add([stream_message(survivor, "SAMPLES", sequence)
               for sequence in range(state["first_seq"], state["last_seq"] + 1)])
    counts = bridge.counts()
    repeats = repeats_sent(bridge.log)
    assert tally.doubled <= repeats, (tally.doubled, repeats)
    # The stream never holds more than the bridge handed to nats.c, repeats included.
    assert state["messages"] <= counts["published"] + repeats
    assert len(tally.cycles) == state["messages"]
    # Lost: what was on its way to the killed node, and what came while the stream had no leader
    # (when the killed node held it): seconds of samples at most, never the rest of the run.
    assert counts["published"] - state["messages"] < 15 * 200
