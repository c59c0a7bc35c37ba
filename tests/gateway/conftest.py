"""Shared parts of the gateway tests: one nats-server per module, simulated PLCs as processes."""
from __future__ import annotations

import contextlib

import pytest

from testkit.gateway import free_udp_port
from testkit.nats_server import NatsServer, free_tcp_port
from testkit.simplc_process import SimPlcProcess, pick_address

T2O_SIZE = 8
RPI_US = 10_000


@pytest.fixture(scope="module")
def nats():
    with NatsServer() as server:
        yield server


@pytest.fixture
def metrics_port() -> int:
    return free_tcp_port()


@pytest.fixture
def plcs():
    """plcs(n, **options) -> n running simulated PLCs, stopped at the end of the test."""
    with contextlib.ExitStack() as stack:
        def make(how_many: int, **options):
            return [stack.enter_context(SimPlcProcess(**{"address": pick_address(), "t2o_size": T2O_SIZE,
                                                         **options}))
                    for _ in range(how_many)]
        yield make


def closed(event: dict) -> bool:
    """A Forward Close (or Open) the simulated PLC answered with success."""
    return event["result"]["general"] == 0


def bridge_entry(name: str, address: str, **overrides) -> dict:
    """A [[bridge]] for a simulated PLC: its own subject and local UDP port."""
    return {"name": name, "plc_address": address, "nats_subject": f"plant.{name}",
            "t2o_size": T2O_SIZE, "rpi": RPI_US, "port": free_udp_port(), **overrides}
