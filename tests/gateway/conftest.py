"""Shared parts of the gateway tests: one nats-server per module, simulated PLCs as processes."""
from __future__ import annotations

import contextlib

import pytest

from plant_parts import T2O_SIZE
from testkit.nats_server import NatsServer
from testkit.simplc_process import SimPlcProcess, pick_address


@pytest.fixture(scope="module")
def nats():
    with NatsServer(monitor=True) as server:
        yield server


@pytest.fixture
def metrics_port() -> int:
    """[metrics] listen on port 0: the gateway binds one the system picks and names it in its
    start line, where GatewayProcess.metrics_port reads it."""
    return 0


@pytest.fixture
def plcs():
    """plcs(n, **options) -> n running simulated PLCs, stopped at the end of the test."""
    with contextlib.ExitStack() as stack:
        def make(how_many: int, **options):
            return [stack.enter_context(SimPlcProcess(**{"address": pick_address(), "t2o_size": T2O_SIZE,
                                                         **options}))
                    for _ in range(how_many)]
        yield make
