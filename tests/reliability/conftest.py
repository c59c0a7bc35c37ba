"""Fixtures of the reliability tests: those of the end-to-end tests (a real nats-server, a real
nats.c subscriber, the simulated PLC in a subprocess, bridges), plus the lying PLC and the
bridge's log read from file descriptor 2."""
import subprocess
import sys
from pathlib import Path

import pytest

from bench.campaigns.harness import LogLines
from testkit.simplc_process import pick_address
# Every name of the end-to-end tests' conftest, fixtures included. Their modules import helpers
# with "from conftest import ...", which finds whichever conftest pytest loaded last; when both
# folders are collected in one run that may be this one, so it offers the same names.
from tests.e2e.conftest import *  # noqa: E402,F401,F403

HERE = Path(__file__).resolve().parent


class CapturedLog(LogLines):
    """The bridge's log lines from pytest's capture of file descriptor 2 (which pytest sets up
    anew for each test phase, so a test cannot redirect the descriptor itself)."""

    def __init__(self, capfd):
        super().__init__()
        self._capfd = capfd

    def _pull(self) -> str:
        return self._capfd.readouterr().err


@pytest.fixture
def stderr_log(capfd):
    return CapturedLog(capfd)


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
