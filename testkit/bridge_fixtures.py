"""Pytest fixtures of the in-process bridge tests: a real nats-server, a real nats.c subscriber,
the simulated PLC in a subprocess, bridges with the common defaults, and the bridge's log lines
read from standard error. A conftest.py imports the ones its folder uses."""
import gc
import os
import re
import sys
import tempfile
import time

import pytest

from testkit.helpers import SUBJECT, T2O_SIZE, simulated_plcs
from testkit.helpers import make_bridge as make_bridge_with_defaults
from testkit.nats_server import NatsServer
from testkit.nats_subscriber import NatsSubscriber



class Log:
    """The bridge's log lines as written to file descriptor 2, accumulated across reads.

    pytest's own capture cannot be read safely while the bridge's threads write: each read
    rewinds and truncates its file, so a line written between the read and the truncation is
    lost. So on first use the descriptor is pointed at a file of our own that is only appended
    to and read at our own offset; pytest points it back at its capture between test phases,
    which the next read notices (taking over what pytest caught meanwhile)."""

    def __init__(self, capfd):
        self._capfd = capfd
        self._file = tempfile.TemporaryFile("w+b")
        self._offset = 0
        self._saved = -1
        self._lines: list[str] = []
        self._unfinished = ""

    def _descriptor_is_ours(self) -> bool:
        ours, current = os.fstat(self._file.fileno()), os.fstat(2)
        return (ours.st_dev, ours.st_ino) == (current.st_dev, current.st_ino)

    def _pull(self) -> str:
        text = ""
        if not self._descriptor_is_ours():
            sys.stderr.flush()
            if self._saved >= 0:
                os.close(self._saved)
            self._saved = os.dup(2)
            os.dup2(self._file.fileno(), 2)
            # Nothing is written to pytest's capture any more, so reading it now loses nothing.
            text = self._capfd.readouterr().err
        while chunk := os.pread(self._file.fileno(), 1 << 16, self._offset):
            self._offset += len(chunk)
            text += chunk.decode(errors="replace")
        return text

    def close(self) -> None:
        if self._saved >= 0:
            if self._descriptor_is_ours():
                os.dup2(self._saved, 2)
            os.close(self._saved)
            self._saved = -1
        self._file.close()

    @property
    def lines(self) -> list[str]:
        # A read can end inside a line still being written: the unfinished end waits for the rest.
        text = self._unfinished + self._pull()
        complete, _, self._unfinished = text.rpartition("\n")
        self._lines += [line for line in complete.splitlines() if line.startswith("[")]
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
