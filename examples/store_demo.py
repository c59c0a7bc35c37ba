"""quarvel store-and-forward demo: a bridge publishes to the edge host's nats-server, whose stream
the central 3-node cluster sources over a leaf node connection; the WAN is cut, then restored,
and the counts show the edge holding the samples and the centre catching up, each sample once.
The servers run the configurations of examples/nats. Run by `tools/demo --store`.

    tools/demo --store                 # a 15 s cut at 5 s
    tools/demo --store --cut 60        # a longer cut; Ctrl-C ends any run early and cleanly
"""
from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import threading
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("QUARVEL_BUILD_DIR") or "build")
BUILD = BUILD if BUILD.is_absolute() else TOP / BUILD
sys.path[:0] = [str(BUILD / "python"), str(TOP)]  # the freshly built module, and the test kit

import quarvel  # noqa: E402

from testkit.helpers import free_udp_port  # noqa: E402
from testkit.simplc_process import SimPlcProcess, pick_address  # noqa: E402
from testkit.store_topology import StoreTopology  # noqa: E402

SUBJECT = "plant.line1"
T2O_SIZE = 8
RPI_US = 2000  # 500 samples per second
CUT_AT_S = 5


def say(text: str = "") -> None:
    print(f"demo | {text}" if text else "demo |", flush=True)


def run(args: argparse.Namespace) -> int:
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())

    with contextlib.ExitStack() as helpers:
        say("starting the central cluster (3 nodes, JetStream domain hub) and the edge server "
            "(domain edge), from examples/nats ...")
        topology = helpers.enter_context(StoreTopology())
        say(f"central nodes   {', '.join(topology.central.urls)}; stream {topology.central_stream['name']} "
            f"(3 replicas) sources {topology.edge_stream['name']} through $JS.edge.API")
        say(f"edge server     {topology.edge.url}; stream {topology.edge_stream['name']} on "
            f"{topology.edge_stream['subjects']}, file storage; leaf connection through a relay (the WAN)")
        plc = helpers.enter_context(SimPlcProcess(address=pick_address(), t2o_size=T2O_SIZE))
        say(f"simulated PLC   {plc.address}, {1_000_000 // RPI_US} samples/s")

        # What a user writes: the bridge publishes to the edge server, acknowledged by its stream.
        bridge = quarvel.Quarvel(plc.address, topology.edge.url, SUBJECT, t2o_size=T2O_SIZE, rpi=RPI_US,
                                 port=free_udp_port())
        bridge.configure_nats(acknowledged=True)
        say(f"bridge          publishes {SUBJECT!r} to the edge server, "
            "acknowledged by its stream (Nats-Msg-Id <run>-<n>)")
        if not bridge.start():
            say("start() returned False: see the [ERROR] lines above")
            return 1
        say()

        began = time.monotonic()
        phase = "linked"
        cut_at = restored_at = done_at = 0.0  # when the phase of that name began
        caught_up_s: float | None = None
        try:
            while not stop.wait(max(0.0, 1.0 - (time.monotonic() - began) % 1.0)):
                elapsed = time.monotonic() - began
                centre = topology.central_state()["messages"]  # first: the edge only grows meanwhile
                edge = topology.edge_state()["messages"]
                say(f"t={elapsed:4.0f} s  {phase:<10} received={bridge.get_received_count():<7} "
                    f"edge stream={edge:<7} central stream={centre:<7} waiting at the edge={edge - centre}")
                if phase == "linked" and elapsed >= CUT_AT_S:
                    topology.cut()
                    phase, cut_at = "WAN cut", time.monotonic()
                    say(f"the WAN is cut for {args.cut:g} s: the edge stream keeps every sample")
                elif phase == "WAN cut" and time.monotonic() - cut_at >= args.cut:
                    topology.restore()
                    phase, restored_at = "catching up", time.monotonic()
                    say("the WAN is back: the leaf connection comes back within seconds; the central stream "
                        "resumes sourcing once it finds its source stalled (up to a minute), then catches up")
                elif phase == "catching up" and edge - centre <= 2 * 1_000_000 // RPI_US:
                    caught_up_s = time.monotonic() - restored_at
                    phase, done_at = "caught up", time.monotonic()
                elif phase == "caught up" and time.monotonic() - done_at >= 3:
                    break
            if stop.is_set():
                say("Ctrl-C")
        finally:
            say("stop()")
            bridge.stop()
        if caught_up_s is None:
            return 0
        state = topology.wait_forwarded()
        tally = topology.central_tally()
        summary = tally.summary(SUBJECT)
        say()
        say(f"summary: {bridge!r}")
        say(f"  caught up {caught_up_s:.1f} s after the WAN came back; the central stream holds {state['messages']} "
            f"samples: missing {summary['missing']}, doubled {summary['doubled']}, "
            f"out of order {summary['out_of_order']}")
        exact = summary["stored"] == bridge.get_published_count() and not (
            summary["missing"] or summary["doubled"] or summary["out_of_order"])
        say("  every published sample is in the central stream exactly once, in order" if exact
            else "  the central stream does NOT hold every published sample exactly once")
        return 0 if exact else 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cut", type=float, default=15.0, help="seconds without the WAN (default 15)")
    return run(parser.parse_args())


if __name__ == "__main__":
    raise SystemExit(main())
