"""Decodes quarvel's JSON payload: one line, no blanks, always these four keys in this order:

    {"timestamp":1718000000,"sequence":7,"size":3,"data":"010aff"}

timestamp: the bridge's wall clock when it published, whole seconds since 1970 (UTC);
sequence: the sample's 16-bit sequence number (0..65535); size: number of data bytes;
data: the data bytes as lower-case hex, two digits each, no separator.

Run it behind any NATS client that prints payloads as hex lines, e.g. the gateway's own (the plant's
identity and TLS for that bridge):

    quarvel-gateway tail line1-clipx --raw | python3 /usr/share/doc/quarvel/examples/consume_json.py

or the one built with quarvel:

    build/bin/quarvel-natssub nats://127.0.0.1:4222 plant.line1.clipx | python3 examples/consume_json.py

With a Python NATS client the payload is the message's bytes: decode_json(msg.data).
"""
from __future__ import annotations

import datetime
import json
import sys
from typing import NamedTuple


class Sample(NamedTuple):
    timestamp: datetime.datetime
    sequence: int
    data: bytes


def decode_json(payload: bytes | str) -> Sample:
    document = json.loads(payload)
    data = bytes.fromhex(document["data"])
    if len(data) != document["size"]:
        raise ValueError(f"size {document['size']} but {len(data)} data bytes")
    when = datetime.datetime.fromtimestamp(document["timestamp"], tz=datetime.timezone.utc)
    return Sample(when, document["sequence"], data)


def main() -> int:
    for line in sys.stdin:
        line = line.strip()
        if line.isupper():  # status words of quarvel-natssub (READY, DISCONNECTED, ...)
            continue
        sample = decode_json(bytes.fromhex(line))
        print(f"{sample.timestamp:%H:%M:%S} seq={sample.sequence:5d} size={len(sample.data):3d} "
              f"data={sample.data.hex(' ')}", flush=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (KeyboardInterrupt, BrokenPipeError):
        sys.exit(0)
