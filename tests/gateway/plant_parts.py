"""Pieces of the gateway tests' plant files: a bridge entry for a simulated PLC and the check
that the PLC answered a Forward Open or Close with success."""
from __future__ import annotations

from testkit.helpers import free_udp_port

T2O_SIZE = 8
RPI_US = 10_000


def closed(event: dict) -> bool:
    """A Forward Close (or Open) the simulated PLC answered with success."""
    return event["result"]["general"] == 0


def bridge_entry(name: str, address: str, **overrides) -> dict:
    """A [[bridge]] for a simulated PLC: its own subject and local UDP port."""
    return {"name": name, "plc_address": address, "nats_subject": f"plant.{name}",
            "t2o_size": T2O_SIZE, "rpi": RPI_US, "port": free_udp_port(), **overrides}
