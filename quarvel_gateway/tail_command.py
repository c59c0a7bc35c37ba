"""`quarvel-gateway tail BRIDGE`: a bridge's samples live from NATS as they arrive (sequence, size,
hex, and where the plant gives the bridge a layout, the values decoded with it), read with the
plant's URL, identity and TLS options for that bridge through the module's subscription; Ctrl-C
(or --count samples) ends it with exit status 0."""
from __future__ import annotations

import argparse
import json
import os
import signal
import sys
from pathlib import Path

from quarvel_gateway import config

DEFAULT_PLANT = "/etc/quarvel/plant.toml"
EXIT_DONE, EXIT_FAILED, EXIT_BAD_PLANT = 0, 1, 2
# Each wait for a message is this short, so that Ctrl-C is taken at once.
_WAIT_S = 0.25
# The connection's name on the server (its /connz), beside the bridge's own.
CONNECTION_NAME = "quarvel-gateway tail"


def _split(payload: bytes, binary: bool) -> tuple[int, bytes]:
    """(sequence, data block) of a raw message in the bridge's format."""
    if binary:
        if len(payload) < 2:
            raise ValueError("shorter than its sequence number")
        return int.from_bytes(payload[:2], "little"), payload[2:]
    document = json.loads(payload)
    return document["sequence"], bytes.fromhex(document["data"])


def value_text(value) -> str:
    """A field's value as the values document has it (true, 12.5, [1,2], "text", null), escaped
    to ASCII, so that a device's string cannot steer the terminal."""
    return json.dumps(value, separators=(",", ":"))


def values_text(layout: list[dict], values: dict) -> str:
    """`name=value unit, ...` in the layout's order; a field the sample lacks shows as missing."""
    parts = []
    for field in layout:
        if field["name"] not in values:
            parts.append(f"{field['name']}=missing")
            continue
        unit = field.get("unit")
        parts.append(f"{field['name']}={value_text(values[field['name']])}" + (f" {unit}" if unit else ""))
    return ", ".join(parts)


def sample_line(payload: bytes, binary: bool, layout: list[dict] | None = None) -> str:
    """One sample as `seq=N size=N hex=...`, with a layout followed by ` | name=value unit, ...`
    (decoded by quarvel.decode); a payload in neither format is shown as it came."""
    try:
        sequence, data = _split(payload, binary)
    except (ValueError, KeyError, TypeError) as error:
        return f"not a sample of this bridge ({error}): {payload.hex()}"
    line = f"seq={sequence:5d} size={len(data):3d} hex={data.hex()}"
    if layout is None:
        return line
    import quarvel
    return f"{line} | {values_text(layout, quarvel.decode(layout, data))}"


def document_line(payload: bytes, layout: list[dict], layout_id: str) -> str:
    """One values document (a bridge with raw = false publishes no raw message) as
    `seq=N | name=value unit, ...`; a document of another layout than the plant's (a file changed
    since the gateway read it) is shown with that layout's id, its values as they came."""
    try:
        document = json.loads(payload)
        sequence, values = int(document["sequence"]), dict(document["values"])
    except (ValueError, KeyError, TypeError) as error:
        return f"not a values document of this bridge ({error}): {payload.hex()}"
    if document.get("layout") != layout_id:
        shown = ", ".join(f"{name}={value_text(value)}" for name, value in values.items())
        return f"seq={sequence:5d} | layout {document.get('layout')} (not the plant's {layout_id}): {shown}"
    return f"seq={sequence:5d} | {values_text(layout, values)}"


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="quarvel-gateway tail",
                                     description="Show a bridge's samples live from NATS, as they arrive.")
    parser.add_argument("bridge", metavar="BRIDGE", help="the bridge's name in the plant")
    parser.add_argument("--plant", default=DEFAULT_PLANT, help=f"the plant file (default: {DEFAULT_PLANT})")
    parser.add_argument("--count", type=int, help="end after this many samples")
    parser.add_argument("--raw", action="store_true",
                        help="each message's payload as one hex line, for the consumer examples "
                             "(/usr/share/doc/quarvel/examples/consume_*.py)")
    args = parser.parse_args(argv)
    # Ctrl-C ends it even when it was started with SIGINT ignored (from a script's background job,
    # say), where Python installs no handler of its own; SIGTERM ends it the same way.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    if args.count is not None and args.count < 1:
        parser.error(f"--count must be 1 or more, got {args.count}")
    # The plant's relative paths are those the service finds in its credentials: beside the plant.
    os.environ.setdefault("CREDENTIALS_DIRECTORY", str(Path(args.plant).resolve().parent))
    os.environ.setdefault("QUARVEL_LOG_LEVEL", "warning")
    try:
        plan = config.load(args.plant)
    except config.ConfigError as error:
        for problem in error.problems:
            print(f"{args.plant}: {problem}", file=sys.stderr)
        return EXIT_BAD_PLANT
    bridge = next((b for b in plan.bridges if b.name == args.bridge), None)
    if bridge is None:
        names = ", ".join(b.name for b in plan.bridges)
        print(f"quarvel-gateway tail: no bridge {args.bridge!r} in {args.plant} (its bridges: {names})",
              file=sys.stderr)
        return EXIT_BAD_PLANT
    import quarvel
    options = {k: v for k, v in bridge.nats_options.items() if k not in ("acknowledged", "ack_timeout")}
    options["name"] = CONNECTION_NAME
    url, subject, binary = (bridge.settings[k] for k in ("nats_url", "nats_subject", "use_binary_format"))
    layout = bridge.values["layout"] if bridge.values and not args.raw else None
    show = (lambda payload: sample_line(payload, binary, layout))
    if layout is not None and not bridge.values["raw"]:
        # raw = false: the values documents are all the bridge publishes
        subject = bridge.values["subject"]
        layout_id = quarvel.layout_id(layout)
        show = (lambda payload: document_line(payload, layout, layout_id))
    try:
        subscription = quarvel._nats_subscribe(url, subject, **options)
    except (RuntimeError, ValueError) as error:
        print(f"quarvel-gateway tail: {error}", file=sys.stderr)
        return EXIT_FAILED
    print(f"{args.bridge}: samples on {subject} from {quarvel._mask_urls(url)} (Ctrl-C ends)", file=sys.stderr,
          flush=True)
    shown = 0
    status = EXIT_DONE
    try:
        while args.count is None or shown < args.count:
            payload = subscription.next(_WAIT_S)
            if payload is not None:
                print(payload.hex() if args.raw else show(payload), flush=True)
                shown += 1
    except KeyboardInterrupt:
        pass
    except RuntimeError as error:
        print(f"quarvel-gateway tail: {error}", file=sys.stderr)
        status = EXIT_FAILED
    except BrokenPipeError:  # `| head`: the reader has all it wanted
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    if dropped := subscription.dropped():
        print(f"quarvel-gateway tail: {dropped} samples came faster than they were shown and were left out",
              file=sys.stderr)
    del subscription  # unsubscribes and closes now, not at the interpreter's end
    return status
