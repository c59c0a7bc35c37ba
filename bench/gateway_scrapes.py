#!/usr/bin/env python3
"""The gateway's HTTP endpoint under load: rounds of parallel scrapers of /metrics (latency
median, p99 and slowest, scrapes refused with a 503, scrapes failed without an answer), then a flood of idle connections (the supervisor's threads
and descriptors during it, a scrape's latency behind it, how long until it is all cut off).

    tools/toolchain run python3 bench/gateway_scrapes.py [--bridges 20] [--scrapers 20 200] [--idle 2000]

The bridges point at an address where no PLC answers: they retry quietly, and their rows fill
/metrics as a plant's would.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import os
import resource
import socket
import statistics
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from testkit.gateway import GatewayProcess, plant_toml  # noqa: E402
from testkit.nats_server import NatsServer, free_tcp_port  # noqa: E402
from testkit.simplc_process import pick_address  # noqa: E402


def scrape(url: str) -> float:
    began = time.monotonic()
    with urllib.request.urlopen(url, timeout=60) as reply:
        reply.read()
    return time.monotonic() - began


def scrape_round(url: str, scrapers: int, per_scraper: int) -> tuple[list[float], int, int]:
    """Latencies of the answered scrapes, how many were refused (an HTTP error status) and how
    many failed without an answer (reset, closed, timed out)."""
    latencies, refused, failures = [], 0, 0
    with concurrent.futures.ThreadPoolExecutor(scrapers) as pool:
        futures = [pool.submit(scrape, url) for _ in range(scrapers * per_scraper)]
        for future in futures:
            try:
                latencies.append(future.result())
            except urllib.error.HTTPError:
                refused += 1
            except OSError:
                failures += 1
    return sorted(latencies), refused, failures


def counts(pid: int) -> tuple[int, int]:
    """(threads, descriptors) of a process."""
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def idle_flood(gateway: GatewayProcess, url: str, connections: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, connections + 256)), hard))
    before = counts(gateway.pid)
    with contextlib.ExitStack() as stack:
        for _ in range(connections):
            sock = socket.socket()
            sock.setblocking(False)
            with contextlib.suppress(BlockingIOError):
                sock.connect(("127.0.0.1", gateway.metrics_port))
            stack.enter_context(sock)
        time.sleep(2)
        during = counts(gateway.pid)
        try:
            behind = f"{scrape(url):.2f} s"
        except OSError as error:
            behind = f"failed ({error})"
        # held by the gateway until its descriptors are back where they were
        began = time.monotonic()
        while counts(gateway.pid)[1] > before[1] and time.monotonic() - began < 600:
            time.sleep(0.2)
        print(f"idle flood of {connections}: supervisor threads/descriptors {before[0]}/{before[1]} before, "
              f"{during[0]}/{during[1]} during; a scrape behind it {behind}; the gateway held the flood "
              f"{time.monotonic() - began:.0f} s more", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bridges", type=int, default=20)
    parser.add_argument("--scrapers", type=int, nargs="+", default=[20, 200])
    parser.add_argument("--per-scraper", type=int, default=5)
    parser.add_argument("--idle", type=int, default=2000)
    args = parser.parse_args()
    address = pick_address()
    with NatsServer() as nats:
        bridges = [{"name": f"b{i}", "plc_address": address, "nats_subject": f"bench.b{i}",
                    "port": 30000 + i} for i in range(args.bridges)]
        port = free_tcp_port()
        with GatewayProcess(plant_toml(nats.url, bridges, metrics_port=port, log_level="warning")) as gateway:
            gateway.wait_metric("quarvel_bridge_running", f"b{args.bridges - 1}", lambda v: v == 0, timeout=300)
            url = f"http://127.0.0.1:{port}/metrics"
            for scrapers in args.scrapers:
                latencies, refused, failures = scrape_round(url, scrapers, args.per_scraper)
                p99 = latencies[int(0.99 * (len(latencies) - 1))] if latencies else float("nan")
                print(f"{scrapers} scrapers x {args.per_scraper}: median {statistics.median(latencies) * 1000:.0f} ms, "
                      f"p99 {p99 * 1000:.0f} ms, slowest {latencies[-1] * 1000:.0f} ms, "
                      f"over 1 s {sum(t > 1 for t in latencies)}, refused {refused}, failed {failures}", flush=True)
            if args.idle:
                idle_flood(gateway, url, args.idle)


if __name__ == "__main__":
    main()
