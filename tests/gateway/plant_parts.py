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


def unreadable_files(good: str) -> list[tuple[str, bytes, str]]:
    """Plant files made from a good one that no parser can take: (case, bytes, the refusal's text)."""
    text = good.encode()
    last_line = text.count(b"\n") + 1
    return [
        ("Latin-1 byte", b"# caf\xe9\n" + text, "not UTF-8: byte 0xe9 at line 1, column 6"),
        ("UTF-8 character cut short", text + b"# \xc3", f"not UTF-8: byte 0xc3 at line {last_line}, column 3"),
        ("5,000 nested brackets", text + b"x = " + b"[" * 5000 + b"]" * 5000 + b"\n", "nested too deeply"),
        ("over 8 MiB", text + b"#" * (8 << 20) + b"\n", "larger than 8 MiB"),
    ]
