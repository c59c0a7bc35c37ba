"""A NATS request made with the bare protocol (no client library), for the JetStream API in tests
and benchmarks: create a stream, read its state, fetch a stored message.

    reply = request(url, "$JS.API.STREAM.INFO.SAMPLES", b"")      # JSON bytes
    create_stream(url, "SAMPLES", ["plant.line1"], replicas=3)
"""
from __future__ import annotations

import base64
import json
import socket
import time
from urllib.parse import urlparse

__all__ = ["request", "jetstream", "create_stream", "stream_state", "stream_message", "stored_messages"]

_INBOX = "_INBOX.quarvel_request"


def _read_line(sock: socket.socket, buffer: bytearray, deadline: float) -> bytes:
    while b"\r\n" not in buffer:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("NATS server closed the connection")
        buffer += chunk
    line, _, rest = bytes(buffer).partition(b"\r\n")
    buffer[:] = rest
    return line


def _read_exact(sock: socket.socket, buffer: bytearray, size: int, deadline: float) -> bytes:
    while len(buffer) < size + 2:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("NATS server closed the connection")
        buffer += chunk
    payload = bytes(buffer[:size])
    buffer[:] = buffer[size + 2:]
    return payload


def request(url: str, subject: str, payload: bytes, timeout: float = 10.0) -> bytes:
    """Publishes `payload` on `subject` with a reply inbox and returns the first reply's payload."""
    parsed = urlparse(url)
    deadline = time.monotonic() + timeout
    with socket.create_connection((parsed.hostname, parsed.port or 4222), timeout=timeout) as sock:
        buffer = bytearray()
        if not _read_line(sock, buffer, deadline).startswith(b"INFO "):
            raise ConnectionError("no INFO from the NATS server")
        sock.sendall(b'CONNECT {"verbose":false,"pedantic":false,"headers":true,"no_responders":true}\r\n'
                     + f"SUB {_INBOX} 1\r\nPUB {subject} {_INBOX} {len(payload)}\r\n".encode()
                     + payload + b"\r\nPING\r\n")
        while True:
            line = _read_line(sock, buffer, deadline)
            if line == b"PING":
                sock.sendall(b"PONG\r\n")
            elif line.startswith(b"-ERR"):
                raise ConnectionError(line.decode(errors="replace"))
            elif line.startswith(b"MSG "):
                return _read_exact(sock, buffer, int(line.split()[-1]), deadline)
            elif line.startswith(b"HMSG "):
                fields = line.split()
                message = _read_exact(sock, buffer, int(fields[-1]), deadline)
                header_size = int(fields[-2])
                if b" 503" in message[:header_size].split(b"\r\n", 1)[0]:
                    raise ConnectionError(f"no responders on {subject}")
                return message[header_size:]


def jetstream(url: str, api: str, body: dict | None = None, timeout: float = 10.0) -> dict:
    """One JetStream API call ("STREAM.CREATE.NAME", ...); raises on an API error."""
    reply = json.loads(request(url, f"$JS.API.{api}", json.dumps(body or {}).encode(), timeout))
    if "error" in reply:
        raise RuntimeError(f"JetStream {api}: {reply['error']}")
    return reply


def create_stream(url: str, name: str, subjects: list[str], *, replicas: int = 3) -> dict:
    return jetstream(url, f"STREAM.CREATE.{name}",
                     {"name": name, "subjects": subjects, "num_replicas": replicas, "storage": "file"})


def stream_state(url: str, name: str, timeout: float = 10.0) -> dict:
    """messages, first_seq, last_seq, ... of the stream."""
    return jetstream(url, f"STREAM.INFO.{name}", timeout=timeout)["state"]


def stream_message(url: str, name: str, sequence: int) -> bytes:
    """The payload stored at `sequence`."""
    reply = jetstream(url, f"STREAM.MSG.GET.{name}", {"seq": sequence})
    return base64.b64decode(reply["message"].get("data", ""))


def stored_messages(url: str, name: str) -> list[tuple[str | None, bytes]]:
    """Every message of the stream, first to last: its Nats-Msg-Id header (None without one) and payload."""
    state = stream_state(url, name)
    stored = []
    for sequence in range(state["first_seq"], state["last_seq"] + 1) if state["messages"] else ():
        message = jetstream(url, f"STREAM.MSG.GET.{name}", {"seq": sequence})["message"]
        headers = base64.b64decode(message.get("hdrs", "")).decode(errors="replace")
        ids = [line.split(":", 1)[1].strip() for line in headers.split("\r\n")
               if line.lower().startswith("nats-msg-id:")]
        stored.append((ids[0] if ids else None, base64.b64decode(message.get("data", ""))))
    return stored
