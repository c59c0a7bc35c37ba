"""Fixtures and helpers of the NATS-in-production tests: real nats-server processes (one, or a
three-node cluster with JetStream), the simulated PLC and the bridge each in a subprocess, and a
real nats.c subscriber whose samples are counted by the PLC's production cycle.
Test files import the fixtures they use; the shared helpers are in testkit.helpers."""

import re
import time

import pytest

from testkit.bridge_process import BridgeProcess
from testkit.helpers import SUBJECT, T2O_SIZE, cycle_of, free_udp_port, simulated_plcs
from testkit.nats_cluster import NatsCluster
from testkit.nats_subscriber import NatsSubscriber


class SampleTally:
    """Samples a subscriber got, by production cycle: how many are missing between the first and
    the last one seen, how many came twice."""

    def __init__(self):
        self.cycles: list[int] = []
        self.published = 0  # the bridge's count, where the tally is of every sample it published

    def add(self, payloads: list[bytes]) -> None:
        self.cycles += [cycle_of(payload) for payload in payloads]

    @property
    def doubled(self) -> int:
        return len(self.cycles) - len(set(self.cycles))

    @property
    def distinct(self) -> int:
        return len(set(self.cycles))

    @property
    def lost(self) -> int:
        seen = set(self.cycles)
        return (max(seen) - min(seen) + 1 - len(seen)) if seen else 0


def repeats_sent(lines: list[str]) -> int:
    """The samples the bridge sent again because a lost connection's server had not confirmed them."""
    return sum(int(found[1]) for line in lines if (found := re.search(r"sent again count=(\d+)$", line)))


def stall_and_count_every_sample(stalled, bridge, subscriber, stall_s: float = 10.0) -> SampleTally:
    """Stalls the server `stalled` (SIGSTOP) under a running bridge for `stall_s`, resumes it, stops
    the bridge once it publishes again, and gathers what `subscriber` (subscribed before the
    bridge's first sample) gets until it has seen as many distinct samples as were published."""
    tally = SampleTally()
    tally.add(subscriber.collect(200, timeout=30))
    began = time.monotonic()
    stalled.pause()
    try:
        # The stall outlasts the PINGs that end a stalled connection (about 6 s).
        time.sleep(stall_s)
    finally:
        stalled.resume()
    bridge.wait_log(r"NATS reconnected: ", since=began, timeout=60)
    published = bridge.counts()["published"]
    deadline = time.monotonic() + 60
    while bridge.counts()["published"] < published + 500 and time.monotonic() < deadline:
        tally.add(subscriber.drain(window=0.2))
    bridge.stop()
    published = bridge.counts()["published"]
    while len(set(tally.cycles)) < published and time.monotonic() < deadline + 60:
        tally.add(subscriber.drain(window=0.5))
    tally.add(subscriber.drain(window=0.5))
    tally.published = published
    return tally


@pytest.fixture
def cluster():
    with NatsCluster() as nodes:
        yield nodes


@pytest.fixture
def make_plc():
    with simulated_plcs(t2o_size=T2O_SIZE, first_timeout=5) as start:
        yield start


@pytest.fixture
def make_bridge():
    """Bridges in child processes, started; closed at the end of the test."""
    made = []

    def make(plc, nats_url, **kwargs):
        kwargs.setdefault("t2o_size", T2O_SIZE)
        kwargs.setdefault("rpi", 5000)
        kwargs.setdefault("port", free_udp_port())
        # (4 << 7) x RPI of O->T silence before the PLC drops us: 2.56 s at 5 ms.
        kwargs.setdefault("connection_timeout_multiplier", 7)
        bridge = BridgeProcess(plc.address, nats_url, kwargs.pop("subject", SUBJECT), **kwargs)
        made.append(bridge)
        return bridge.start()

    yield make
    for bridge in made:
        bridge.close()


@pytest.fixture
def make_subscriber():
    started = []

    def start(url, subject=SUBJECT):
        subscriber = NatsSubscriber(url, subject).start()
        started.append(subscriber)
        return subscriber

    yield start
    for subscriber in started:
        subscriber.stop()
