"""The simulator's control channel: one JSON object per line in, one JSON line out.

Commands map one to one onto SimPlc's methods, so a test drives the subprocess form exactly
as it would drive the object.
"""
from __future__ import annotations

import json
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .simplc import SimPlc


def _int(value: Any) -> int:
    return int(value, 0) if isinstance(value, str) else int(value)


def _opt_int(value: Any) -> int | None:
    return None if value is None else _int(value)


def _commands(plc: SimPlc) -> dict:
    return {
        "ping": lambda a: {"pong": True},
        "pause": lambda a: plc.pause(),
        "resume": lambda a: plc.resume(),
        "drop_all": lambda a: {"dropped": plc.drop_all()},
        "refuse_next": lambda a: plc.refuse_next(
            _int(a.get("general", 0x01)), _opt_int(a.get("extended")),
            tuple(_int(w) for w in a.get("extra", ()))),
        "tcp_mode": lambda a: plc.set_tcp_mode(a["mode"]),
        "restart": lambda a: plc.restart(float(a.get("down_s", 0.0))),
        "inject": lambda a: plc.inject(
            a["kind"], connection=_opt_int(a.get("connection")), count=int(a.get("count", 1)),
            **{k: _int(a[k]) for k in ("connection_id", "length", "delta", "back", "extra")
               if k in a}),
        "forward_opens": lambda a: plc.forward_opens(),
        "forward_closes": lambda a: plc.forward_closes(),
        "stats": lambda a: plc.stats(),
        "state": lambda a: plc.state(),
        "events": lambda a: plc.events(a.get("kind")),
        "set_data": lambda a: plc.set_data(bytes.fromhex(a["hex"])),
        "pattern": lambda a: plc.set_pattern(
            a["name"], period_s=float(a.get("period_s", 1.0)),
            value=bytes.fromhex(a.get("hex", ""))),
        "quit": lambda a: plc.quit(),
    }


def handle_line(plc: SimPlc, line: bytes) -> bytes:
    """Answers one request line with one reply line."""
    try:
        request = json.loads(line)
        if not isinstance(request, dict):
            raise ValueError("a request is a JSON object")
        name = request.get("cmd")
        command = _commands(plc).get(name)
        if command is None:
            raise ValueError(f"unknown command {name!r}")
        reply = {"ok": True, "result": command(request)}
    except Exception as exc:  # every request gets its answer line, also a failed one
        reply = {"ok": False, "error": f"{type(exc).__name__}: {exc}"}
    return (json.dumps(reply, separators=(",", ":")) + "\n").encode()
