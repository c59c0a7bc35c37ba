"""The simulator's control channel: one JSON object per line in, one JSON line out.

Commands map one to one onto SimPlc's methods, so a test drives the subprocess form exactly
as it would drive the object.
"""
from __future__ import annotations

import json
import selectors
import socket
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
        "skip": lambda a: plc.skip(_int(a.get("cycles", 0)), _int(a.get("every", 0)), _opt_int(a.get("connection"))),
        "repeat": lambda a: plc.repeat(_int(a["count"]), _opt_int(a.get("connection"))),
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


class ControlServer:
    """The control channel's listening socket and clients, served on the adapter's I/O
    thread through its selector."""

    def __init__(self, listener: socket.socket, sel: selectors.BaseSelector, plc: SimPlc) -> None:
        listener.listen(8)
        listener.setblocking(False)
        self.port = listener.getsockname()[1]
        self._listener = listener
        self._sel = sel
        self._plc = plc
        self._clients: dict[socket.socket, tuple[bytearray, bytearray]] = {}  # in, out

    def register(self) -> None:
        self._sel.register(self._listener, selectors.EVENT_READ, self._on_accept)

    def close(self) -> None:
        for sock in [self._listener, *self._clients]:
            sock.close()
        self._clients.clear()

    def _on_accept(self, listener: socket.socket, mask: int) -> None:
        try:
            sock, _ = listener.accept()
        except BlockingIOError:
            return
        sock.setblocking(False)
        self._clients[sock] = (bytearray(), bytearray())
        self._sel.register(sock, selectors.EVENT_READ, self._on_client)

    def _drop(self, sock: socket.socket) -> None:
        self._sel.unregister(sock)
        del self._clients[sock]
        sock.close()

    def _on_client(self, sock: socket.socket, mask: int) -> None:
        inbuf, outbuf = self._clients[sock]
        if mask & selectors.EVENT_READ:
            try:
                data = sock.recv(65536)
            except BlockingIOError:
                data = None
            except OSError:
                data = b""
            if data == b"":
                self._drop(sock)
                return
            if data:
                inbuf += data
            while b"\n" in inbuf:
                line, _, rest = bytes(inbuf).partition(b"\n")
                inbuf[:] = rest
                if line.strip():
                    outbuf += handle_line(self._plc, line)
        if outbuf:
            try:
                del outbuf[:sock.send(outbuf)]
            except BlockingIOError:
                pass
            except OSError:
                self._drop(sock)
                return
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if outbuf else 0)
        self._sel.modify(sock, events, self._on_client)
