"""`quarvel-gateway status`: the running gateway's bridges as a table, read from its /status; exit
status 0 when every bridge (and the store) is up, 1 otherwise or when the gateway does not answer."""
from __future__ import annotations

import argparse
import json
import tomllib
import urllib.error
import urllib.request

DEFAULT_PLANT = "/etc/quarvel/plant.toml"
# Where the packaged plant's [metrics] listens, for a plant that cannot be read (it may be root's alone).
DEFAULT_URL = "http://127.0.0.1:9108"
TIMEOUT_S = 10.0
_COLUMNS = ("BRIDGE", "PLC", "NATS", "RATE/S", "RECEIVED", "PUBLISHED", "REFUSED", "RECONNECTS",
            "LAST SAMPLE", "STATE")


def url_of_plant(path: str) -> str:
    """The status address of the plant's [metrics] listen; DEFAULT_URL when the file cannot be
    read or has no [metrics]. An address that listens on every interface is asked on loopback."""
    try:
        with open(path, "rb") as file:
            listen = tomllib.load(file).get("metrics", {}).get("listen")
    except (OSError, tomllib.TOMLDecodeError, AttributeError):
        return DEFAULT_URL
    if not isinstance(listen, str) or ":" not in listen:
        return DEFAULT_URL
    host, _, port = listen.rpartition(":")
    host = {"": "127.0.0.1", "0.0.0.0": "127.0.0.1", "[::]": "[::1]"}.get(host, host)
    return f"http://{host}:{port}"


def _age(seconds: float | None) -> str:
    if seconds is None:
        return "never"
    return f"{seconds:.1f} s" if seconds < 120 else f"{seconds / 60:.0f} min"


def table(status: dict) -> list[str]:
    rows = [_COLUMNS]
    for b in status["bridges"]:
        rate = "-" if b["rate_per_s"] is None else f"{b['rate_per_s']:.1f}"
        rows.append((b["name"], b["plc"], b["nats"], rate, str(b["received"]), str(b["published"]),
                     str(b["refused"]), str(b["reconnects"]), _age(b["last_sample_age_s"]),
                     "up" if b["up"] else b["why"]))
    widths = [max(len(row[i]) for row in rows) for i in range(len(_COLUMNS) - 1)]
    lines = ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[-1] for row in rows]
    if (store := status.get("store")) is not None:
        pending = "unknown" if store["pending"] is None else str(store["pending"])
        state = "answers" if store["up"] else f"does not answer ({store['problem']})"
        lines.append(f"store {store['stream']}: {state}, pending {pending}, messages {store['messages']}, "
                     f"dropped {store['dropped']}")
    if status["file"]["refused"]:
        lines.append("plant file on disk refused at the last re-read (a restart would fail): "
                     + "; ".join(status["file"]["problems"]))
    return lines


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="quarvel-gateway status",
                                     description="Show the running gateway's bridges, from its /status.")
    parser.add_argument("--url", help="the gateway's metrics address, e.g. http://127.0.0.1:9108 "
                                      "(default: from the plant's [metrics] listen, else " + DEFAULT_URL + ")")
    parser.add_argument("--plant", default=DEFAULT_PLANT, help=f"the plant file (default: {DEFAULT_PLANT})")
    parser.add_argument("--json", action="store_true", help="print the /status document as it came")
    args = parser.parse_args(argv)
    base = (args.url or url_of_plant(args.plant)).rstrip("/")
    try:
        with urllib.request.urlopen(base + "/status", timeout=TIMEOUT_S) as reply:
            status = json.load(reply)
    except urllib.error.HTTPError as error:
        print(f"quarvel-gateway status: {base}/status answered {error.code} {error.reason}")
        return 1
    except (urllib.error.URLError, OSError, ValueError) as error:
        why = getattr(error, "reason", error)
        print(f"quarvel-gateway status: no gateway answers on {base}: {why}")
        return 1
    if args.json:
        print(json.dumps(status, indent=2))
    else:
        print("\n".join(table(status)))
    return 0 if status["ready"] else 1
