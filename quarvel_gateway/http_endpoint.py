"""/metrics (Prometheus text format), /livez and /readyz (or /healthz), served from the supervisor's latest view of
its bridges, bounded in connections, threads and time whatever its clients do: one thread
gathers requests, a few threads answer those that have arrived whole."""
from __future__ import annotations

import contextlib
import errno
import io
import json
import queue
import selectors
import socket
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler

from quarvel_gateway import log
from quarvel_gateway.process_metrics import process_lines

# Connections held at once. An idle one costs a descriptor, no thread; when a new client comes
# and every place is taken, the longest-waiting client that has not sent its request yet gives
# up its place, so that idle connections cannot keep a scraper out.
MAX_CONNECTIONS = 64
# Threads that answer requests: a request that has arrived whole takes milliseconds.
ANSWERING_THREADS = 4
# Room for a burst of scrapers connecting at once: a connection the backlog has no room for is
# retried by TCP only after 1 s, then 3 s, 7 s...
LISTEN_BACKLOG = 512
# A client has this long from its connection to the end of our answer: a scraper needs
# milliseconds, an idle or trickling client is cut off.
CLIENT_DEADLINE_S = 5.0
# A request's head (request line and headers) larger than this is answered as it stands.
MAX_HEAD_BYTES = 65536 + 1024
# Pause of the accept loop when the process is out of descriptors or memory, instead of
# spinning on a listening socket that stays readable.
_ACCEPT_PAUSE_S = 0.5
_OUT_OF_RESOURCES = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)

_SERIES = (
    ("quarvel_samples_received_total", "counter", "Samples received from the PLC", "received"),
    ("quarvel_samples_published_total", "counter", "Samples published to NATS", "published"),
    ("quarvel_reconnects_total", "counter", "Successful re-opens of the I/O connection", "reconnects"),
    ("quarvel_bridge_restarts_total", "counter", "Restarts of the bridge's process after it exited unexpectedly",
     "restarts"),
    ("quarvel_log_lines_dropped_total", "counter", "Log lines of the bridge dropped while the gateway's log fell behind",
     "log_dropped"),
    ("quarvel_samples_refused_total", "counter",
     "Samples dropped before NATS took them: the outbox full or the publish failed", "refused"),
    ("quarvel_bridge_start_failures_total", "counter", "Failed attempts to start the bridge", "start_failures"),
    ("quarvel_bridge_running", "gauge", "1 while the bridge is started", "running"),
    ("quarvel_outbox_samples", "gauge", "Samples waiting in the bridge's outbox for the NATS client", "outbox"),
    ("quarvel_nats_buffered_samples", "gauge", "Samples the NATS client holds in its reconnect buffer", "buffered"),
    ("quarvel_ack_wait_seconds", "gauge", "Seconds the samples kept for the stream have waited with no acknowledgement "
     "(0 while none waits; with a [store])", "ack_wait"),
    ("quarvel_last_sample_age_seconds", "gauge", "Seconds since the last sample (NaN before the first)", "age"),
    ("quarvel_last_sample_timestamp_seconds", "gauge", "Unix time of the last sample (0 before the first)",
     "last_sample"),
)
# Connection states, one series per state with 1 on the current one (a Prometheus state set).
_STATES = (
    ("quarvel_plc_connection_state", "State of the I/O connection to the PLC", "plc",
     ("connected", "reconnecting", "stopped")),
    ("quarvel_nats_connection_state", "State of the NATS connection", "nats",
     ("connected", "reconnecting", "closed", "none")),
)
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def _number(value) -> str:
    if value is None:
        return "NaN"
    if isinstance(value, bool):
        return "1" if value else "0"
    return f"{value:.3f}" if isinstance(value, float) else str(value)


# The local stream's series, labelled with its name: up always, the others once it has answered.
_STORE_SERIES = (
    ("quarvel_store_up", "gauge", "1 while the local stream answers the polls, 0 when it does not (or before its "
     "first answer)", "up"),
    ("quarvel_store_dropped_total", "counter", "Samples the local stream removed by its limits before the centre had "
     "them (every sample removed, without central_stream)", "dropped"),
    ("quarvel_store_pending", "gauge", "Messages in the local stream the central stream has not taken yet (as far as "
     "last seen; with central_stream)", "pending"),
    ("quarvel_store_messages", "gauge", "Messages in the local stream", "messages"),
    ("quarvel_store_bytes", "gauge", "Bytes of the messages in the local stream", "bytes"),
)


def render_metrics(rows: list[dict], start_time: float, store=None) -> str:
    from quarvel_gateway.cli import gateway_version  # late: the command line imports this module
    lines = ["# HELP quarvel_build_info The gateway's version", "# TYPE quarvel_build_info gauge",
             f'quarvel_build_info{{version="{gateway_version()}"}} 1']
    for metric, kind, help_text, field in _SERIES:
        lines += [f"# HELP {metric} {help_text}", f"# TYPE {metric} {kind}"]
        lines += [f'{metric}{{bridge="{row["name"]}"}} {_number(row[field])}' for row in rows]
    for metric, help_text, field, states in _STATES:
        lines += [f"# HELP {metric} {help_text}", f"# TYPE {metric} gauge"]
        lines += [f'{metric}{{bridge="{row["name"]}",state="{state}"}} {int(row[field] == state)}'
                  for row in rows for state in states]
    if store is not None:
        for metric, kind, help_text, field in _STORE_SERIES:
            lines += [f"# HELP {metric} {help_text}", f"# TYPE {metric} {kind}"]
            if getattr(store, field) is not None:
                lines.append(f'{metric}{{stream="{store.stream}"}} {getattr(store, field)}')
    lines += ["# HELP quarvel_gateway_start_time_seconds Unix time the gateway started",
              "# TYPE quarvel_gateway_start_time_seconds gauge",
              f"quarvel_gateway_start_time_seconds {start_time:.3f}"]
    return "\n".join(lines + process_lines()) + "\n"


@dataclass(eq=False)
class _Client:
    sock: socket.socket
    address: tuple
    deadline: float
    head: bytearray = field(default_factory=bytearray)

    def whole(self) -> bool:
        return b"\r\n\r\n" in self.head or b"\n\n" in self.head or len(self.head) > MAX_HEAD_BYTES


class _SocketWriter:
    """The answer's bytes straight to the socket, whose timeout is what is left of the deadline."""

    def __init__(self, sock: socket.socket):
        self._sock = sock

    def write(self, data: bytes) -> int:
        self._sock.sendall(data)
        return len(data)

    def flush(self) -> None:
        pass


class Endpoint:
    """`snapshot()` returns (rows, start_time, unhealthy) where unhealthy maps name -> why;
    `alive()` whether the supervisor still works; `store()` the local stream's view (a StoreView)
    or None without a store."""

    def __init__(self, host: str, port: int, snapshot, *, alive=lambda: True, store=lambda: None,
                 max_connections: int = MAX_CONNECTIONS, deadline_s: float = CLIENT_DEADLINE_S):
        endpoint = self

        class Handler(BaseHTTPRequestHandler):
            def setup(self) -> None:
                self.connection, head = self.request
                self.rfile = io.BytesIO(head)
                self.wfile = _SocketWriter(self.connection)

            def finish(self) -> None:
                pass

            def do_GET(self) -> None:  # noqa: N802 (the library's name)
                if self.path == "/livez":
                    if alive():
                        endpoint._answer(self, 200, "text/plain; charset=utf-8", "ok\n")
                    else:
                        endpoint._answer(self, 503, "text/plain; charset=utf-8", "supervisor stuck\n")
                    return
                rows, start_time, unhealthy = snapshot()
                local_stream = store()
                if self.path == "/metrics":
                    endpoint._answer(self, 200, CONTENT_TYPE, render_metrics(rows, start_time, local_stream))
                elif self.path in ("/readyz", "/healthz"):
                    store_problem = local_stream.problem if local_stream is not None else None
                    if unhealthy or store_problem:
                        report = {"status": "unhealthy", "bridges": unhealthy}
                        if store_problem:
                            report["store"] = store_problem
                        body = json.dumps(report, sort_keys=True) + "\n"
                        endpoint._answer(self, 503, "application/json", body)
                    else:
                        endpoint._answer(self, 200, "text/plain; charset=utf-8", "ok\n")
                else:
                    endpoint._answer(self, 404, "text/plain; charset=utf-8", "not found\n")

            def log_message(self, *args) -> None:
                pass  # scrapes every few seconds would drown the journal

        self._handler = Handler
        self._max_connections = max_connections
        self._deadline_s = deadline_s
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.create_server((host, port), family=family, backlog=LISTEN_BACKLOG)
        self._listener.setblocking(False)
        self._wake_in, self._wake_out = socket.socketpair()
        self._wake_in.setblocking(False)
        self._wake_out.setblocking(False)
        self._selector = selectors.DefaultSelector()
        self._waiting: dict[socket.socket, _Client] = {}  # oldest first; the gathering thread's own
        self._held = 0  # connections accepted and not closed yet
        self._held_lock = threading.Lock()
        self._ready: queue.SimpleQueue[_Client | None] = queue.SimpleQueue()
        self._closing = False
        self._threads = [threading.Thread(target=self._gather, name="http", daemon=True)]
        self._threads += [threading.Thread(target=self._answer_ready, name=f"http-answer-{i}", daemon=True)
                          for i in range(ANSWERING_THREADS)]

    @staticmethod
    def _answer(handler: BaseHTTPRequestHandler, status: int, content_type: str, body: str) -> None:
        data = body.encode()
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)

    @property
    def address(self) -> str:
        host, port = self._listener.getsockname()[:2]
        return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"

    def start(self) -> None:
        for thread in self._threads:
            thread.start()
        log.info("gateway", f"Metrics and health on http://{self.address}/metrics, /livez and /readyz")

    def close(self) -> None:
        self._closing = True
        self._wake()
        self._threads[0].join(5.0)
        for _ in range(ANSWERING_THREADS):
            self._ready.put(None)
        self._wake_in.close()
        self._wake_out.close()

    # -- the gathering thread -----------------------------------------------------------
    def _gather(self) -> None:
        self._selector.register(self._wake_in, selectors.EVENT_READ)
        listening = False
        try:
            while not self._closing:
                # At the limit with no idle client to give way, new clients wait in the backlog.
                can_accept = self._held_count() < self._max_connections or bool(self._waiting)
                if can_accept != listening:
                    listening = can_accept
                    if listening:
                        self._selector.register(self._listener, selectors.EVENT_READ)
                    else:
                        self._selector.unregister(self._listener)
                timeout = None
                if self._waiting:
                    timeout = max(0.0, next(iter(self._waiting.values())).deadline - time.monotonic())
                for key, _ in self._selector.select(timeout):
                    if key.fileobj is self._wake_in:
                        with contextlib.suppress(OSError):
                            self._wake_in.recv(4096)
                    elif key.fileobj is self._listener:
                        self._accept()
                    elif key.fileobj in self._waiting:
                        self._read(self._waiting[key.fileobj])
                self._expire()
        finally:
            for client in list(self._waiting.values()):
                self._drop(client)
            self._selector.close()
            self._listener.close()

    def _held_count(self) -> int:
        with self._held_lock:
            return self._held

    def _accept(self) -> None:
        try:
            sock, address = self._listener.accept()
        except BlockingIOError:
            return
        except OSError as error:
            if error.errno in _OUT_OF_RESOURCES:
                time.sleep(_ACCEPT_PAUSE_S)
            return
        with self._held_lock:
            self._held += 1
            over = self._held > self._max_connections
        if over:
            self._drop(next(iter(self._waiting.values())))  # the longest-waiting idle client
        sock.setblocking(False)
        client = _Client(sock, address, time.monotonic() + self._deadline_s)
        self._waiting[sock] = client
        self._selector.register(sock, selectors.EVENT_READ)

    def _read(self, client: _Client) -> None:
        try:
            chunk = client.sock.recv(16384)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        if not chunk:
            self._drop(client)
            return
        client.head += chunk
        if client.whole():
            self._selector.unregister(client.sock)
            del self._waiting[client.sock]
            self._ready.put(client)

    def _expire(self) -> None:
        now = time.monotonic()
        for client in list(self._waiting.values()):
            if client.deadline > now:
                return  # oldest first: the rest have later deadlines
            self._drop(client)

    def _drop(self, client: _Client) -> None:
        self._selector.unregister(client.sock)
        del self._waiting[client.sock]
        self._close(client)

    def _close(self, client: _Client) -> None:
        client.sock.close()
        with self._held_lock:
            self._held -= 1
        self._wake()  # a place is free: the gathering thread may have stopped accepting

    def _wake(self) -> None:
        with contextlib.suppress(OSError):
            self._wake_out.send(b"\0")

    # -- the answering threads ----------------------------------------------------------
    def _answer_ready(self) -> None:
        while (client := self._ready.get()) is not None:
            try:
                client.sock.settimeout(max(0.01, client.deadline - time.monotonic()))
                self._handler((client.sock, bytes(client.head)), client.address, self)
            except Exception:  # noqa: BLE001 (a client that went away or ran out of time)
                pass
            finally:
                self._close(client)
