"""The WAN between the edge host and the central cluster is cut: the edge stream keeps every sample
meanwhile and the central stream sources them afterwards, each once, in order.

It takes the cut's length (QUARVEL_STORE_CUT_S, default 15 s) plus the central stream's resume
delay (6 to 50 s). Cuts of minutes and of an hour: python3 -m testkit.campaigns.store_cut."""
import os
import time

from store_checks import assert_exactly_once, stopped_counts
from testkit.helpers import wait_until

CUT_S = float(os.environ.get("QUARVEL_STORE_CUT_S", "15"))


def test_wan_cut_loses_and_doubles_nothing(topology, make_bridge):
    bridge = make_bridge()
    wait_until(lambda: topology.central_state()["messages"] >= 500, timeout=60, what="samples at the centre",
               interval=0.25)

    topology.cut()
    cut_at = time.monotonic()
    centre_at_cut = topology.central_state()["messages"]
    time.sleep(CUT_S)  # the cut lasts, and then until the edge holds half its length of samples
    held = 0.5 * CUT_S * 1000  # at the PLC's 1,000 samples/s, whatever a busy machine makes of it
    edge_during = wait_until(lambda: (count := topology.edge_state()["messages"]) - centre_at_cut >= held and count,
                             timeout=120, what=f"{held:.0f} samples held at the edge", interval=0.25)
    centre_during = topology.central_state()["messages"]
    # The cut is real: nothing reached the centre while the edge kept storing.
    assert centre_during == centre_at_cut

    topology.restore()
    restored_at = time.monotonic()
    wait_until(lambda: topology.central_state()["messages"] >= edge_during, timeout=300, what="catch-up", interval=0.1)
    caught_up_s = time.monotonic() - restored_at
    time.sleep(2.0)  # samples after the catch-up flow at once again
    counts = stopped_counts(bridge)
    summary = assert_exactly_once(topology, [counts["published"]])
    print(f"cut {time.monotonic() - cut_at:.0f} s: {edge_during - centre_at_cut} samples held at the edge, "
          f"forwarded in {caught_up_s:.1f} s; {summary}")
