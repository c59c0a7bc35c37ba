"""Fixtures of the end-to-end tests: a real nats-server, a real nats.c subscriber, the simulated
PLC in a subprocess, free local UDP ports, and the bridge's log lines read from standard error."""
import gc
import re
import socket
import time

import pytest

from testkit.nats_server import NatsServer
from testkit.nats_subscriber import NatsSubscriber
from testkit.simplc_process import SimPlcProcess, pick_address

T2O_SIZE = 8
SUBJECT = "plant.line1"


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("0.0.0.0", 0))
        return probe.getsockname()[1]


def counter_data(cycle: int, size: int = T2O_SIZE) -> bytes:
    """What the simulated PLC's counter pattern sends in production cycle `cycle`."""
    head = (cycle & 0xFFFFFFFF).to_bytes(4, "little")
    return (head + bytes((cycle + i) & 0xFF for i in range(4, size)))[:size]


class Log:
    """The bridge's log lines as written to standard error, accumulated across reads."""

    def __init__(self, capfd):
        self._capfd = capfd
        self._lines: list[str] = []

    @property
    def lines(self) -> list[str]:
        out = self._capfd.readouterr()
        self._lines += [line for line in out.err.splitlines() if line.startswith("[")]
        return list(self._lines)

    def texts(self, since: int = 0) -> list[str]:
        return [line.split("] ", 1)[1] for line in self.lines[since:]]

    def mark(self) -> int:
        return len(self.lines)

    def wait_for(self, pattern: str, timeout: float = 15.0, since: int = 0) -> str:
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            for line in self.lines[since:]:
                if regex.search(line):
                    return line
            if time.monotonic() > deadline:
                raise AssertionError(f"no log line matching {pattern!r} within {timeout} s:\n"
                                     + "\n".join(self._lines[since:][-40:]))
            time.sleep(0.02)


def assert_in_order(texts: list[str], expected: list[str]) -> None:
    """Each expected line occurs, after the previous one (other lines may come between)."""
    position = 0
    for wanted in expected:
        for index in range(position, len(texts)):
            if texts[index] == wanted or (wanted.endswith("*") and texts[index].startswith(wanted[:-1])):
                position = index + 1
                break
        else:
            raise AssertionError(f"{wanted!r} missing after position {position}:\n" + "\n".join(texts))


@pytest.fixture
def log(capfd):
    return Log(capfd)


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
    started = []

    def start(**options):
        options.setdefault("t2o_size", T2O_SIZE)
        options.setdefault("first_timeout", 3)
        plc = SimPlcProcess(address=options.pop("address", None) or pick_address(), **options).start()
        started.append(plc)
        return plc

    yield start
    for plc in started:
        plc.stop()


@pytest.fixture
def plc(make_plc):
    return make_plc()


@pytest.fixture
def make_bridge(nats):
    """Bridges for the test; any still alive at the end are stopped and destroyed."""
    import quarvel
    made = []

    def make(plc_address, **kwargs):
        kwargs.setdefault("t2o_size", T2O_SIZE)
        kwargs.setdefault("rpi", 10_000)
        kwargs.setdefault("port", free_udp_port())
        # (4 << 4) x 10 ms = 640 ms of silence before a loss: generous on a loaded machine.
        kwargs.setdefault("connection_timeout_multiplier", 4)
        bridge = quarvel.Quarvel(plc_address, kwargs.pop("nats_url", nats.url), kwargs.pop("subject", SUBJECT),
                                 **kwargs)
        made.append(bridge)
        return bridge

    yield make
    for bridge in made:
        bridge.stop() if bridge.is_running() else None
    made.clear()
    gc.collect()


def wait_until(condition, timeout: float = 15.0, what: str = "condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)
