"""Decodes quarvel's binary payload: the sample's 16-bit sequence number, little-endian,
followed by the PLC's data bytes unchanged. The NATS message length is the only length.

    offset 0..1   sequence number (uint16, little-endian)
    offset 2..    the T->O data, exactly as the PLC sent it (t2o_size bytes)

Run it behind any NATS client that prints payloads as hex lines, e.g. the gateway's own (the plant's
identity and TLS for that bridge):

    quarvel-gateway tail line1-clipx --raw | python3 /usr/share/doc/quarvel/examples/consume_binary.py

or the one built with quarvel:

    build/bin/quarvel-natssub nats://127.0.0.1:4222 plant.line1.clipx | python3 examples/consume_binary.py

With a Python NATS client the payload is the message's bytes: decode_binary(msg.data).
"""
from __future__ import annotations

import struct
import sys


def decode_binary(payload: bytes) -> tuple[int, bytes]:
    """(sequence number, data bytes) of one binary message."""
    if len(payload) < 2:
        raise ValueError(f"a binary sample has at least 2 bytes, got {len(payload)}")
    (sequence,) = struct.unpack_from("<H", payload, 0)
    return sequence, payload[2:]


def int16_values(data: bytes) -> list[int]:
    """The data read as little-endian signed 16-bit channels (what the simulated PLC's sine
    pattern sends). A real device's layout is in its assembly documentation."""
    return [value for (value,) in struct.iter_unpack("<h", data[: len(data) // 2 * 2])]


def main() -> int:
    for line in sys.stdin:
        line = line.strip()
        if line.isupper():  # status words of quarvel-natssub (READY, DISCONNECTED, ...)
            continue
        sequence, data = decode_binary(bytes.fromhex(line))
        print(f"seq={sequence:5d} size={len(data):3d} data={data.hex(' ')}", flush=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (KeyboardInterrupt, BrokenPipeError):
        sys.exit(0)
