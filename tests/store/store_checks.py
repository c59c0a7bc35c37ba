"""What every store-and-forward test asserts at its end: the bridges stopped, the central stream
holds every sample they published exactly once, in the order the bridge received them."""
import re

from testkit.helpers import SUBJECT


def assert_exactly_once(topology, published: list[int]) -> dict:
    """`published`: the bridge's published (acknowledged) count of each of its runs, in order."""
    central = topology.wait_forwarded(timeout=180)
    tally = topology.central_tally()
    summary = tally.summary(SUBJECT)
    expected = {"stored": sum(published), "runs": len(published), "missing": 0, "doubled": 0, "out_of_order": 0}
    assert summary == expected, (summary, "edge", topology.edge_state(), "central", central)
    # Every sample has its id, each run's numbered from 1 to its published count.
    assert all(isinstance(run, str) and re.fullmatch(r"[0-9a-f]{16}", run) for run in tally.runs(SUBJECT)), \
        tally.runs(SUBJECT)
    per_run = [sum(1 for r, _ in tally.samples[SUBJECT] if r == run) for run in tally.runs(SUBJECT)]
    assert per_run == published
    return summary


def stopped_counts(bridge) -> dict:
    """Stops the bridge and returns its counts; nothing it received was left behind."""
    bridge.stop()
    counts = bridge.counts()
    assert counts["received"] == counts["published"], counts
    return counts
