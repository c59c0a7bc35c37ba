"""Fixtures of the reliability tests: those of the end-to-end tests (a real nats-server, a real
nats.c subscriber, the simulated PLC in a subprocess, bridges), plus the lying PLC and the
bridge's log read from file descriptor 2."""
import subprocess
import sys
from pathlib import Path

import pytest

from testkit.bridge_fixtures import log, make_bridge, make_plc, nats, plc, subscriber  # noqa: F401
from testkit.helpers import CapturedLog
from testkit.simplc_process import pick_address

HERE = Path(__file__).resolve().parent


@pytest.fixture
def stderr_log(capfd):
    log = CapturedLog(capfd)
    yield log
    log.close()


class HostilePlc:
    """tests/reliability/hostile_plc.py in a subprocess, on a fresh loopback address."""

    def __init__(self, mode: str):
        self.mode = mode
        self.address = pick_address()
        self.process = subprocess.Popen(
            [sys.executable, str(HERE / "hostile_plc.py"), "--address", self.address, "--mode", mode],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("LISTENING"):
            self.process.kill()
            errors = self.process.stderr.read()
            self.stop()
            raise RuntimeError(f"hostile PLC did not start: {line!r} {errors}")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture
def hostile_plc():
    started = []

    def start(mode: str) -> HostilePlc:
        plc = HostilePlc(mode)
        started.append(plc)
        return plc

    yield start
    for plc in started:
        plc.stop()
