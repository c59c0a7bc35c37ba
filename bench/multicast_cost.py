"""CPU per sample of the bridge on a multicast T->O connection against a point-to-point one, at
10,000 samples/s: the load source (quarvel-loadplc) in a peer network namespace behind a veth
pair, the bridge in this process, rounds of both kinds taken in turn; prints the medians.

    tools/toolchain run unshare --net python3 bench/multicast_cost.py [--seconds 5] [--rounds 3]
"""
from __future__ import annotations

import argparse
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOP))

from testkit.campaigns.harness import use_built_module  # noqa: E402

use_built_module()

from testkit.helpers import make_bridge, wait_until  # noqa: E402
from testkit.nats_server import NatsServer  # noqa: E402
from testkit.netns import PeerNamespace  # noqa: E402

LOADPLC = TOP / os.environ.get("QUARVEL_BUILD_DIR", "build") / "bench" / "quarvel-loadplc"
LOCAL, PLC = "10.233.0.1", "10.233.0.2"
RATE = 10_000
SIZE = 32


class LoadPlc:
    def __init__(self, prefix: list[str]) -> None:
        self.process = subprocess.Popen([*prefix, str(LOADPLC), "--address", PLC], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.expect("ready")

    def expect(self, prefix: str) -> str:
        for line in self.process.stdout:
            if line.startswith(prefix):
                return line.strip()
            if line.startswith("error"):
                raise RuntimeError(line)
        raise RuntimeError(f"quarvel-loadplc ended before {prefix!r}")

    def stream(self, count: int) -> str:
        self.process.stdin.write(f"stream {RATE} {count}\n")
        return self.expect("sent")

    def quit(self) -> None:
        self.process.stdin.write("quit\n")
        self.process.stdin.close()
        self.process.wait(10)


def measure(plc: LoadPlc, nats_url: str, multicast: bool, seconds: float) -> dict:
    bridge = make_bridge(PLC, nats_url, "bench.mc", t2o_size=SIZE, rpi=2000, port=2222,
                         connection_timeout_multiplier=7)
    bridge.configure_connection(t2o="multicast" if multicast else "point-to-point")
    if not bridge.start():
        raise RuntimeError("the bridge did not start")
    plc.expect("open")
    count = int(RATE * seconds)
    before_cpu, before = time.process_time(), bridge.get_received_count()
    sent = plc.stream(count)  # blocks this thread on the pipe: the process's CPU is the bridge's
    wait_until(lambda: bridge.get_received_count() - before >= count, 30, "every sample received")
    cpu = time.process_time() - before_cpu
    received = bridge.get_received_count() - before
    bridge.stop()
    plc.expect("close")
    return {"received": received, "cpu_us_per_sample": cpu * 1e6 / received, "sent": sent}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if not LOADPLC.exists():
        raise SystemExit(f"{LOADPLC} is missing: build the target quarvel-loadplc first")
    figures: dict[str, list[float]] = {"point-to-point": [], "multicast": []}
    with open(os.devnull, "w") as quiet:
        os.dup2(quiet.fileno(), 2)  # the bridge's log lines
    with PeerNamespace(LOCAL, (PLC,), names=("qb-a", "qb-b"), multicast=True) as namespace, \
            NatsServer() as nats:
        plc = LoadPlc(namespace.prefix)
        try:
            for _ in range(args.rounds):
                for name in figures:
                    result = measure(plc, nats.url, name == "multicast", args.seconds)
                    figures[name].append(result["cpu_us_per_sample"])
        finally:
            plc.quit()
    p2p, mc = (statistics.median(figures[n]) for n in ("point-to-point", "multicast"))
    print(f"# {platform.node()} {os.cpu_count()} CPUs, {time.strftime('%Y-%m-%d')}, {RATE} samples/s, "
          f"{SIZE} data bytes, {args.rounds} rounds of {args.seconds:g} s each, binary format")
    for name, values in figures.items():
        print(f"{name:15s} CPU per sample: median {statistics.median(values):.2f} us "
              f"(rounds: {', '.join(f'{v:.2f}' for v in values)})")
    print(f"multicast / point-to-point: {mc / p2p:.3f}")


if __name__ == "__main__":
    main()
