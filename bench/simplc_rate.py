"""How many T->O datagrams per second the simulated PLC sustains for one connection.

For each target rate: start the simulator (subprocess) with --rate and --timestamp, open one
connection from a raw-socket originator, receive for a while and print the achieved rate,
loss (gaps in the encapsulation sequence), the simulator's catch-up bursts and the one-way
latency (receive time minus the CLOCK_MONOTONIC send time carried in the data).

    tools/toolchain run python3 bench/simplc_rate.py [--seconds 3] [--size 32]
"""
from __future__ import annotations

import argparse
import socket
import statistics
import struct
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from testkit.originator import Originator, assembly_path  # noqa: E402
from testkit.simplc_process import SimPlcProcess, pick_address  # noqa: E402

_HEAD = struct.Struct("<HHHIIHHHQ")  # items up to the CIP sequence count, then the timestamp


def measure(rate: float, size: int, seconds: float, warmup: float) -> dict:
    address = pick_address(0)
    with SimPlcProcess(address=address, encap_port=0, rate=rate, t2o_size=size,
                       timestamp=True) as plc, \
            Originator(address, plc.encap_port) as org:
        org.register()
        reply, opened = org.forward_open(assembly_path(4, 2, 1), t2o_size=size + 2,
                                         rpi_us=10000, multiplier=7)
        if opened is None:
            raise RuntimeError(f"forward open refused: {reply}")
        org.start_heartbeats(opened)
        sock = org.udp
        buf = bytearray(2048)
        clock = time.clock_gettime_ns
        mono = time.CLOCK_MONOTONIC
        sock.settimeout(1.0)
        end_warmup = time.monotonic() + warmup
        while time.monotonic() < end_warmup:
            sock.recv_into(buf)
        before = plc.stats()
        received = 0
        first_seq = last_seq = None
        latencies = []
        start = clock(mono)
        stop_at = start + int(seconds * 1e9)
        now = start
        while now < stop_at:
            try:
                n = sock.recv_into(buf)
            except socket.timeout:
                now = clock(mono)
                continue
            now = clock(mono)
            fields = _HEAD.unpack_from(buf)
            seq, sent_ns = fields[4], fields[8]
            if first_seq is None:
                first_seq = seq
            last_seq = seq
            received += 1
            if received % 16 == 0 and n >= _HEAD.size:
                latencies.append(now - sent_ns)
        elapsed = (now - start) / 1e9
        after = plc.stats()
        org.stop_heartbeats()
        org.forward_close(opened)
    expected = (last_seq - first_seq + 1) if first_seq is not None else 0
    resyncs = after["connections"][0]["t2o_resyncs"] - before["connections"][0]["t2o_resyncs"]
    lat_us = sorted(x / 1000 for x in latencies)
    return {
        "target": rate,
        "received_per_s": received / elapsed,
        "loss_pct": 100.0 * (expected - received) / expected if expected else 100.0,
        "resyncs": resyncs,
        "lat_p50_us": statistics.median(lat_us) if lat_us else float("nan"),
        "lat_p99_us": lat_us[int(0.99 * (len(lat_us) - 1))] if lat_us else float("nan"),
    }


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=3.0, help="measurement window per rate")
    ap.add_argument("--warmup", type=float, default=0.5)
    ap.add_argument("--size", type=int, default=32, help="T->O data bytes (at least 8)")
    ap.add_argument("--rates", default="1000,10000,20000,40000,60000,80000,100000,150000",
                    help="comma-separated target rates, datagrams/s")
    args = ap.parse_args()
    print(f"simulated PLC, one connection, {args.size} data bytes, {args.seconds:g} s per rate")
    print(f"{'target/s':>10} {'received/s':>11} {'loss %':>7} {'resyncs':>8} "
          f"{'lat p50 us':>11} {'lat p99 us':>11}")
    best = 0.0
    for rate in (float(r) for r in args.rates.split(",")):
        r = measure(rate, args.size, args.seconds, args.warmup)
        print(f"{r['target']:>10.0f} {r['received_per_s']:>11.0f} {r['loss_pct']:>7.2f} "
              f"{r['resyncs']:>8} {r['lat_p50_us']:>11.1f} {r['lat_p99_us']:>11.1f}", flush=True)
        if r["loss_pct"] < 0.1 and r["received_per_s"] >= 0.98 * rate:
            best = max(best, r["received_per_s"])
    print(f"highest sustained rate (>= 98% of target, < 0.1% loss): {best:.0f} datagrams/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
