"""Fixtures of the simulated PLC's own tests: the simulator as a subprocess on its own
loopback address and free ports, and raw-socket originators that talk to it."""
from __future__ import annotations

import pytest

from testkit.originator import Originator
from testkit.simplc_process import SimPlcProcess, pick_address


@pytest.fixture
def sim():
    """sim(**options) starts a simulator (options as the command's long options)."""
    started: list[SimPlcProcess] = []

    def make(**options) -> SimPlcProcess:
        options.setdefault("address", pick_address(0))
        options.setdefault("encap_port", 0)
        plc = SimPlcProcess(**options).start()
        started.append(plc)
        return plc

    yield make
    for plc in started:
        plc.stop()
        assert plc.returncode == 0, plc.stderr_text


@pytest.fixture
def originator():
    """originator(plc, local_ip=..., register=True) opens a session to the simulator."""
    made: list[Originator] = []

    def make(plc: SimPlcProcess, *, local_ip: str = "127.0.0.1", register: bool = True,
             **kwargs) -> Originator:
        org = Originator(plc.address, plc.encap_port, local_ip=local_ip, **kwargs)
        made.append(org)
        if register:
            header, _ = org.register()
            assert header[3] == 0
        return org

    yield make
    for org in made:
        org.close()
