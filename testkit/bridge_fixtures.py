"""Pytest fixtures of the in-process bridge tests: a real nats-server, a real nats.c subscriber,
the simulated PLC in a subprocess, bridges with the common defaults, and the bridge's log lines
read from standard error. A conftest.py imports the ones its folder uses."""
import gc
import re
import sys
import time

import pytest

from testkit.helpers import SUBJECT, T2O_SIZE, CapturedLog, simulated_plcs
from testkit.helpers import make_bridge as make_bridge_with_defaults
from testkit.nats_server import NatsServer
from testkit.nats_subscriber import NatsSubscriber



class Log:
    """The bridge's log lines (those that start with "[") as written to file descriptor 2; positions
    (mark, since) count these lines only. Read through CapturedLog, which loses no line."""

    def __init__(self, capfd):
        self._reader = CapturedLog(capfd)
        self._reader.KEEP = sys.maxsize  # a test reads its whole log by position

    def close(self) -> None:
        self._reader.close()

    @property
    def lines(self) -> list[str]:
        return [line for line in self._reader.since(0) if line.startswith("[")]

    def texts(self, since: int = 0) -> list[str]:
        return [line.split("] ", 1)[1] for line in self.lines[since:]]

    def mark(self) -> int:
        return len(self.lines)

    def wait_for(self, pattern: str, timeout: float = 15.0, since: int = 0) -> str:
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            lines = self.lines[since:]
            for line in lines:
                if regex.search(line):
                    return line
            if time.monotonic() > deadline:
                raise AssertionError(f"no log line matching {pattern!r} within {timeout} s:\n"
                                     + "\n".join(lines[-40:]))
            time.sleep(0.02)


@pytest.fixture
def log(capfd):
    reader = Log(capfd)
    yield reader
    reader.close()


@pytest.fixture(scope="session")
def nats():
    with NatsServer() as server:
        yield server


@pytest.fixture
def subscriber(nats):
    with NatsSubscriber(nats.url, SUBJECT) as sub:
        yield sub


@pytest.fixture
def make_plc():
    """Starts simulated PLCs on fresh loopback addresses; all are stopped after the test."""
    with simulated_plcs(t2o_size=T2O_SIZE, first_timeout=3) as start:
        yield start


@pytest.fixture
def plc(make_plc):
    return make_plc()


@pytest.fixture
def make_bridge(nats):
    """Bridges for the test; any still alive at the end are stopped and destroyed."""
    made = []

    def make(plc_address, **kwargs):
        bridge = make_bridge_with_defaults(plc_address, kwargs.pop("nats_url", nats.url),
                                           kwargs.pop("subject", SUBJECT), **kwargs)
        made.append(bridge)
        return bridge

    yield make
    for bridge in made:
        bridge.stop() if bridge.is_running() else None
    made.clear()
    gc.collect()
