#!/usr/bin/env python3
"""Store and forward, measured on the topology of examples/nats (testkit.store_topology): prints
figures, asserts nothing. Each measurement starts its own servers, PLC and bridge on loopback.

    tools/toolchain run python3 bench/store_forward.py catchup [--cut 600] [--rate 1000]
    tools/toolchain run python3 bench/store_forward.py lag [--seconds 60]
    tools/toolchain run python3 bench/store_forward.py cpu [--rates 1000,10000] [--seconds 20]
    tools/toolchain run python3 bench/store_forward.py disk [--messages 20000] [--size 10]
    tools/toolchain run python3 bench/store_forward.py sync [--messages 20000]

catchup: a WAN cut of --cut seconds while the PLC produces --rate samples/s, then the rate at which
the central stream takes the backlog (goal: 20 x the production rate), and the edge store's disk
bytes per sample. lag: PLC send time (quarvel-loadplc's stamp) to the central stream's store time,
p50/p99, in steady state. cpu: the bridge's CPU time per sample, acknowledged against plain. disk:
bytes per stored sample at the edge and at the centre, with and without the Nats-Msg-Id header.
sync: what nats-server's sync_interval costs the edge server: acknowledged publishes per second and
the acknowledgement's latency, for 1 s (the examples'), 2 minutes (nats-server's default) and
"always".
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOP))
from testkit.campaigns.harness import print_figures, use_built_module  # noqa: E402

use_built_module()
from testkit.bridge_process import BridgeProcess  # noqa: E402
from testkit.helpers import free_udp_port, wait_until  # noqa: E402
from testkit.nats_request import Connection, stream_messages  # noqa: E402
from testkit.simplc_process import pick_address  # noqa: E402
from testkit.store_topology import StoreTopology  # noqa: E402

SUBJECT = "plant.bench"
LOADPLC = TOP / os.environ.get("QUARVEL_BUILD_DIR", "build") / "bench" / "quarvel-loadplc"
STAMPED_SIZE = 32  # the load source's send time and index in the first 16 data bytes


def _percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def _du(path: Path) -> int:
    return sum(f.stat().st_size for f in path.rglob("*") if f.is_file())


def _bridge(plc_address: str, url: str, rpi_us: int, acknowledged: bool, t2o_size: int = 8) -> BridgeProcess:
    return BridgeProcess(plc_address, url, SUBJECT, t2o_size=t2o_size, rpi=rpi_us, port=free_udp_port(),
                         connection_timeout_multiplier=7,
                         nats_options={"acknowledged": True} if acknowledged else None).start()


class LoadSource:
    """quarvel-loadplc: streams stamped T->O datagrams at a set rate to the latest Forward Open."""

    def __init__(self):
        import subprocess
        if not LOADPLC.exists():
            raise SystemExit(f"{LOADPLC} is missing: build the target quarvel-loadplc first")
        self.address = pick_address()
        self.process = subprocess.Popen([str(LOADPLC), "--address", self.address], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.expect("ready")

    def expect(self, prefix: str) -> str:
        for line in self.process.stdout:
            if line.startswith(prefix):
                return line
        raise RuntimeError(f"quarvel-loadplc ended before {prefix!r}")

    def stream(self, rate: int, count: int) -> None:
        self.process.stdin.write(f"stream {rate} {count}\n")
        self.process.stdin.flush()
        self.expect("sent")

    def close(self) -> None:
        self.process.stdin.write("quit\n")
        self.process.stdin.close()
        self.process.wait(timeout=10)


def _catch_up(topology: StoreTopology, before: int, wanted: int) -> tuple[float, float]:
    """When the central stream first grew past `before`, and the seconds from then until it
    held `wanted` messages."""
    while topology.central_state()["messages"] <= before:
        time.sleep(0.05)
    resumed = time.monotonic()
    while topology.central_state()["messages"] < wanted:
        time.sleep(0.05)
    return resumed, time.monotonic() - resumed


def catchup(cut: float, rate: int) -> dict:
    from testkit.helpers import simulated_plcs
    with StoreTopology() as topology, simulated_plcs(t2o_size=8, first_timeout=5) as start_plc:
        bridge = _bridge(start_plc().address, topology.edge.url, 1_000_000 // rate, True)
        try:
            wait_until(lambda: topology.central_state()["messages"] >= rate, timeout=60, what="samples at the centre")
            topology.cut()
            time.sleep(cut)
            backlog_from = topology.central_state()["messages"]
            edge_at_restore = topology.edge_state()
            topology.restore()
            restored = time.monotonic()
            resumed, seconds = _catch_up(topology, backlog_from, edge_at_restore["messages"])
            bridge.stop()
        finally:
            bridge.close()
        backlog = edge_at_restore["messages"] - backlog_from
        state = topology.wait_forwarded()
        edge = topology.edge_state()
        figures = {
            "publishing": "acknowledged",
            "cut_s": cut, "production_rate_per_s": rate, "backlog_samples": backlog,
            "restore_to_first_forwarded_s": resumed - restored,
            "first_forwarded_to_caught_up_s": seconds,
            "catch_up_rate_per_s": backlog / seconds,
            "catch_up_x_production": backlog / seconds / rate,
            "edge_stream_bytes_per_sample": edge["bytes"] / edge["messages"],
            "edge_disk_bytes_per_sample": _du(topology.edge_store_dir) / edge["messages"],
            "central_stream_bytes_per_sample": state["bytes"] / state["messages"],
        }
        tally = topology.central_tally()
        figures.update({f"centre_{key}": value for key, value in tally.summary(SUBJECT).items()})
        return figures


def lag(seconds: float, rate: int = 1000) -> dict:
    offset_ns = time.time_ns() - time.monotonic_ns()  # the load source stamps CLOCK_MONOTONIC
    source = LoadSource()
    try:
        with StoreTopology() as topology:
            bridge = _bridge(source.address, topology.edge.url, 1000, True, STAMPED_SIZE)
            try:
                source.expect("open")
                source.stream(rate, int(seconds * rate))
                time.sleep(1.0)
                bridge.stop()
            finally:
                bridge.close()
            topology.wait_forwarded()
            lags = [(m.stored_ns - offset_ns - int.from_bytes(m.payload[2:10], "little")) / 1e6
                    for m in stream_messages(topology.running_central_url(), topology.central_stream["name"])]
            edge_lags = [(m.stored_ns - offset_ns - int.from_bytes(m.payload[2:10], "little")) / 1e6
                         for m in stream_messages(topology.edge.url, topology.edge_stream["name"])]
    finally:
        source.close()
    return {"publishing": "acknowledged",
            "samples": len(lags), "rate_per_s": rate,
            "plc_to_edge_stream_ms_p50": statistics.median(edge_lags),
            "plc_to_edge_stream_ms_p99": _percentile(edge_lags, 0.99),
            "plc_to_central_stream_ms_p50": statistics.median(lags),
            "plc_to_central_stream_ms_p90": _percentile(lags, 0.90),
            "plc_to_central_stream_ms_p99": _percentile(lags, 0.99),
            "plc_to_central_stream_ms_max": max(lags)}


def _cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu(rates: list[int], seconds: float) -> dict:
    """Plain and acknowledged publishing to the edge server."""
    modes = (False, True)
    figures = {}
    source = LoadSource()
    try:
        with StoreTopology() as topology:
            for rate in rates:
                for acknowledged in modes:
                    bridge = _bridge(source.address, topology.edge.url, 1000, acknowledged, STAMPED_SIZE)
                    try:
                        source.expect("open")
                        time.sleep(1.0)
                        before = bridge.counts()["published"], _cpu_seconds(bridge.pid)
                        source.stream(rate, int(seconds * rate))
                        time.sleep(0.5)
                        after = bridge.counts()["published"], _cpu_seconds(bridge.pid)
                        bridge.stop()
                    finally:
                        bridge.close()
                    mode = "acknowledged" if acknowledged else "plain"
                    figures[f"{rate}/s {mode}: us per sample"] = (after[1] - before[1]) * 1e6 / (after[0] - before[0])
                if len(modes) == 2:
                    ratio = (figures[f"{rate}/s acknowledged: us per sample"]
                             / figures[f"{rate}/s plain: us per sample"])
                    figures[f"{rate}/s acknowledged / plain"] = ratio
            if len(modes) == 1:
                figures["acknowledged"] = "not in this module (configure_nats(acknowledged=))"
    finally:
        source.close()
    return figures


def _publish_acknowledged(url: str, subject: str, count: int, window: int) -> tuple[float, list[float]]:
    """Publishes `count` messages with a reply inbox each, at most `window` unacknowledged: the
    seconds it took and each acknowledgement's latency in ms."""
    latencies = []
    with Connection(url) as connection:
        connection.subscribe("_INBOX.bench.*")
        sent_at: dict[str, float] = {}
        began = time.monotonic()
        sent = 0
        while len(latencies) < count:
            while sent < count and len(sent_at) < window:
                sent += 1
                sent_at[str(sent)] = time.monotonic()
                connection.publish(subject, sent.to_bytes(8, "little") * 4, f"_INBOX.bench.{sent}")
            message = connection.next_message(30)
            latencies.append((time.monotonic() - sent_at.pop(message.subject.rsplit(".", 1)[1])) * 1e3)
        return time.monotonic() - began, latencies


def sync(messages: int) -> dict:
    figures = {}
    for label, interval in (("1s (examples/nats)", None), ("2m (nats-server's default)", "2m"), ("always", "always")):
        with StoreTopology(sync_interval=interval) as topology:
            for window in (1, 256):
                seconds, latencies = _publish_acknowledged(topology.edge.url, SUBJECT, messages, window)
                figures[f"sync {label}, {window} in flight: acks/s"] = messages / seconds
                figures[f"sync {label}, {window} in flight: ack ms p50"] = statistics.median(latencies)
                figures[f"sync {label}, {window} in flight: ack ms p99"] = _percentile(latencies, 0.99)
    return figures


def disk(messages: int, size: int) -> dict:
    """Bytes per stored sample of `size` payload bytes at the edge (stream and files) and at the
    centre, without and with the Nats-Msg-Id header the acknowledged mode sends."""
    figures = {}
    for label, with_id in (("plain", False), ("with Nats-Msg-Id", True)):
        with StoreTopology() as topology:
            with Connection(topology.edge.url) as connection:
                connection.subscribe("_INBOX.bench")
                for n in range(1, messages + 1):
                    connection.publish(SUBJECT, n.to_bytes(size, "little"), "_INBOX.bench",
                                       {"Nats-Msg-Id": f"{0x5eed:016x}-{n}"} if with_id else None)
                for _ in range(messages):
                    connection.next_message(30)
            central = topology.wait_forwarded()
            edge = topology.edge_state()
            figures[f"{label}: edge stream bytes per sample"] = edge["bytes"] / edge["messages"]
            figures[f"{label}: edge disk bytes per sample"] = _du(topology.edge_store_dir) / edge["messages"]
            figures[f"{label}: central stream bytes per sample"] = central["bytes"] / central["messages"]
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    one = commands.add_parser("catchup")
    one.add_argument("--cut", type=float, default=600.0, help="seconds of WAN cut (default 600)")
    one.add_argument("--rate", type=int, default=1000, help="samples/s from the PLC (default 1000)")
    one = commands.add_parser("lag")
    one.add_argument("--seconds", type=float, default=60.0)
    one = commands.add_parser("cpu")
    one.add_argument("--rates", default="1000,10000")
    one.add_argument("--seconds", type=float, default=20.0)
    one = commands.add_parser("disk")
    one.add_argument("--messages", type=int, default=20000)
    one.add_argument("--size", type=int, default=10, help="payload bytes (default 10: binary, 8 data bytes)")
    one = commands.add_parser("sync")
    one.add_argument("--messages", type=int, default=20000)
    arguments = parser.parse_args()
    if arguments.command == "catchup":
        print_figures(f"catch-up after a {arguments.cut:g} s WAN cut", catchup(arguments.cut, arguments.rate))
    elif arguments.command == "lag":
        print_figures("lag PLC -> central stream, steady state", lag(arguments.seconds))
    elif arguments.command == "cpu":
        print_figures("bridge CPU per sample", cpu([int(r) for r in arguments.rates.split(",")], arguments.seconds))
    elif arguments.command == "disk":
        print_figures(f"disk bytes per sample of {arguments.size} payload bytes",
                      disk(arguments.messages, arguments.size))
    else:
        print_figures("edge server: sync_interval's cost", sync(arguments.messages))


if __name__ == "__main__":
    main()
