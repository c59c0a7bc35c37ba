"""What a NATS fault costs the bridge: a three-node cluster, the bridge (child process) publishing
1,000 samples/s from the simulated PLC, a nats.c subscriber on another node counting samples by
the PLC's production cycle, and a JetStream stream (three replicas) capturing the subject.

Faults on the node the bridge is connected to: SIGKILL, SIGSTOP for --stall seconds, a restart,
and SIGKILL when the bridge was given only one seed; last, the only server of a single-server
setup stalled ("stall 1 srv"), where there is no node to fail over to. For each it prints the longest gap at the
subscriber, samples lost and doubled, the stream's count, the counters, the longest time the
bridge's received counter stood still (the worker not draining the PLC), and how long stop() takes
when called during the fault (a second, shorter run).

    tools/toolchain run python3 bench/nats_failover.py [--stall 30] [--rpi-us 1000] [--size 509] [--only kill]
"""
from __future__ import annotations

import argparse
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from testkit.bridge_process import BridgeProcess, ReceiveWatch  # noqa: E402
from testkit.helpers import free_udp_port  # noqa: E402
from testkit.nats_cluster import NatsCluster  # noqa: E402
from testkit.nats_request import create_stream, stream_state  # noqa: E402
from testkit.nats_server import NatsServer  # noqa: E402
from testkit.nats_subscriber import NatsSubscriber  # noqa: E402
from testkit.simplc_process import SimPlcProcess, pick_address  # noqa: E402

SUBJECT = "plant.line1"
T2O_SIZE = 8


class Arrivals:
    """Every sample the subscriber gets, with its arrival time, read on a thread of its own."""

    def __init__(self, subscriber: NatsSubscriber):
        self.samples: list[tuple[float, int]] = []
        self._subscriber = subscriber
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                payload = self._subscriber.get(timeout=0.05)
            except TimeoutError:
                continue
            self.samples.append((time.monotonic(), int.from_bytes(payload[2:6], "little")))

    def finish(self) -> None:
        self._stop.set()
        self._thread.join()

    def figures(self, fault_at: float) -> dict:
        cycles = [cycle for _, cycle in self.samples]
        seen = set(cycles)
        times = [stamp for stamp, _ in self.samples]
        gaps = [(b - a, a) for a, b in zip(times, times[1:]) if b >= fault_at - 1]
        return {"delivered": len(seen), "doubled": len(cycles) - len(seen),
                "lost": (max(seen) - min(seen) + 1 - len(seen)) if seen else 0,
                "gap_s": max(gaps)[0] if gaps else 0.0}


def inflict(name: str, cluster: NatsCluster, node: int, stall: float) -> None:
    server = cluster.nodes[node]
    if name in ("kill", "one seed"):
        server.stop()
    elif name == "stall":
        server.pause()
    elif name == "restart":
        server.stop(graceful=True)
        time.sleep(2.0)
        server.start()


def heal(name: str, cluster: NatsCluster, node: int) -> None:
    if name == "stall":
        cluster.nodes[node].resume()


def publisher_node(cluster: NatsCluster, timeout: float = 30.0) -> int:
    deadline = time.monotonic() + timeout
    while (node := cluster.publisher_node()) is None:
        if time.monotonic() > deadline:
            raise TimeoutError("bridge connection not found")
        time.sleep(0.1)
    return node


def stopped_in_fault(result: dict, bridge: BridgeProcess, end_fault, watch: ReceiveWatch, arrivals: Arrivals) -> dict:
    """Stops the bridge while the fault lasts; the fault is healed after, to leave the servers whole."""
    result["stop_s"] = bridge.stop()
    end_fault()
    watch.finish()
    arrivals.finish()
    return result


def measured_after_fault(result: dict, bridge: BridgeProcess, watch: ReceiveWatch, arrivals: Arrivals,
                         fault_at: float) -> dict:
    """The figures of a fault that is over: the worker's longest freeze, the bridge's counters, the
    stop time and what the subscriber saw."""
    result["frozen_s"] = watch.finish()
    counts = bridge.counts()
    result["stop_s"] = bridge.stop()
    time.sleep(1.0)
    arrivals.finish()
    result.update(arrivals.figures(fault_at))
    result.update(received=counts["received"], published=counts["published"], plc_reconnects=counts["reconnects"],
                  plc_lost=sum("EIP connection lost" in line for line in bridge.log))
    return result


def run_single_server_stall(rpi_us: int, stall: float, settle: float, stop_during_fault: bool) -> dict:
    """The issue's first form: the only server stalls, so there is no other node to fail over to."""
    with NatsServer() as server, SimPlcProcess(address=pick_address(), t2o_size=T2O_SIZE, first_timeout=5) as plc:
        bridge = BridgeProcess(plc.address, server.url, SUBJECT, t2o_size=T2O_SIZE, rpi=rpi_us, port=free_udp_port(),
                               connection_timeout_multiplier=7)
        with bridge, NatsSubscriber(server.url, SUBJECT) as subscriber:
            arrivals = Arrivals(subscriber)
            time.sleep(settle)
            watch = ReceiveWatch(bridge)
            fault_at = time.monotonic()
            server.pause()
            result: dict = {"fault": "stall 1 srv"}
            if stop_during_fault:
                time.sleep(min(stall, 10.0))
                return stopped_in_fault(result, bridge, server.resume, watch, arrivals)
            time.sleep(stall)
            server.resume()
            time.sleep(settle)
            return measured_after_fault(result, bridge, watch, arrivals, fault_at) | {"stream": "-"}


def run(name: str, rpi_us: int, stall: float, settle: float, stop_during_fault: bool) -> dict:
    if name == "stall 1 srv":
        return run_single_server_stall(rpi_us, stall, settle, stop_during_fault)
    with NatsCluster() as cluster, \
            SimPlcProcess(address=pick_address(), t2o_size=T2O_SIZE, first_timeout=5) as plc:
        create_stream(cluster.urls[0], "SAMPLES", [SUBJECT], replicas=3)
        seeds = cluster.urls[0] if name == "one seed" else cluster.seed_list
        bridge = BridgeProcess(plc.address, seeds, SUBJECT, t2o_size=T2O_SIZE, rpi=rpi_us, port=free_udp_port(),
                               connection_timeout_multiplier=7)
        with bridge:
            node = publisher_node(cluster)
            survivor = (node + 1) % 3
            with NatsSubscriber(cluster.urls[survivor], SUBJECT) as subscriber:
                arrivals = Arrivals(subscriber)
                time.sleep(settle)
                watch = ReceiveWatch(bridge)
                fault_at = time.monotonic()
                result: dict = {"fault": name}
                if stop_during_fault:
                    inflict("stall" if name == "stall" else "kill", cluster, node, stall)
                    time.sleep(2.0)
                    return stopped_in_fault(result, bridge, lambda: heal(name, cluster, node), watch, arrivals)
                if name == "stall":
                    inflict(name, cluster, node, stall)
                    time.sleep(stall)
                    heal(name, cluster, node)
                else:
                    inflict(name, cluster, node, stall)
                time.sleep(settle)
                measured_after_fault(result, bridge, watch, arrivals, fault_at)
                try:
                    result["stream"] = stream_state(cluster.urls[survivor], "SAMPLES")["messages"]
                except (OSError, RuntimeError) as error:
                    result["stream"] = f"n/a ({error})"
                return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stall", type=float, default=30.0, help="seconds the node stays stopped")
    parser.add_argument("--rpi-us", type=int, default=1000, help="PLC RPI (1000 us: 1,000 samples/s)")
    parser.add_argument("--settle", type=float, default=8.0, help="seconds before and after the fault")
    parser.add_argument("--size", type=int, default=T2O_SIZE, help="bytes per sample")
    parser.add_argument("--only", action="append", help="kill, stall, restart, 'one seed', 'stall 1 srv'")
    args = parser.parse_args()
    globals()["T2O_SIZE"] = args.size
    faults = args.only or ["kill", "stall", "restart", "one seed", "stall 1 srv"]
    print(f"{'fault':11} {'gap s':>6} {'lost':>5} {'doubled':>7} {'received':>8} {'published':>9} "
          f"{'delivered':>9} {'stream':>7} {'PLC drops':>9} {'frozen s':>8} {'stop s':>6} {'stop s in fault':>15}")
    for name in faults:
        figures = run(name, args.rpi_us, args.stall, args.settle, stop_during_fault=False)
        during = run(name, args.rpi_us, args.stall, args.settle / 2, stop_during_fault=True)
        print(f"{name:11} {figures['gap_s']:6.2f} {figures['lost']:5} {figures['doubled']:7} "
              f"{figures['received']:8} {figures['published']:9} {figures['delivered']:9} {figures['stream']!s:>7} "
              f"{figures['plc_lost']:9} {figures['frozen_s']:8.2f} {figures['stop_s']:6.2f} {during['stop_s']:15.2f}", flush=True)


if __name__ == "__main__":
    main()
