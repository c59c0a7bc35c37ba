"""Reads quarvel's values documents: one JSON line per sample, the fields named and typed by the
bridge's layout (Quarvel.configure_values, or a plant file's [layout.NAME] and `layout = "NAME"`):

    {"timestamp_ns":1767480123456789012,"sequence":7,"connection":1,"layout":"2f82e3e2...",
     "values":{"status":32769,"ready":true,"gross":12.5},"invalid":[],"missing":[]}

timestamp_ns: when the bridge received the sample (ns since 1970, UTC); connection: the I/O
connection's number since the bridge started (it grows by one at each reconnection); layout: the
layout's content id; invalid: fields holding NaN or an infinity (null in values); missing: fields
the sample was too short for (left out of values).

Run it behind any NATS client that prints payloads as hex lines, e.g. the one built with quarvel:

    build/bin/quarvel-natssub nats://127.0.0.1:4222 plant.line1.values | python3 examples/consume_values.py

With a Python NATS client the payload is the message's bytes: read_values(msg.data). A raw sample
(the bridge's nats_subject) is decoded with quarvel.decode_message(msg.headers, msg.data, registry).
"""
from __future__ import annotations

import datetime
import json
import sys
from typing import Any, NamedTuple


class Values(NamedTuple):
    received: datetime.datetime
    sequence: int
    connection: int
    layout: str
    values: dict[str, Any]
    invalid: list[str]
    missing: list[str]


def read_values(payload: bytes) -> Values:
    document = json.loads(payload)
    received = datetime.datetime.fromtimestamp(document["timestamp_ns"] / 1e9, tz=datetime.timezone.utc)
    return Values(received, document["sequence"], document["connection"], document["layout"], document["values"],
                  document["invalid"], document["missing"])


def main() -> int:
    for line in sys.stdin:
        line = line.strip()
        if line.isupper():  # status words of quarvel-natssub (READY, DISCONNECTED, ...)
            continue
        sample = read_values(bytes.fromhex(line))
        shown = " ".join(f"{name}={value}" for name, value in sample.values.items())
        problems = "".join(f" {kind}={','.join(names)}" for kind, names in
                           (("invalid", sample.invalid), ("missing", sample.missing)) if names)
        print(f"{sample.received:%H:%M:%S.%f} conn={sample.connection} seq={sample.sequence:5d} {shown}{problems}",
              flush=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (KeyboardInterrupt, BrokenPipeError):
        sys.exit(0)
