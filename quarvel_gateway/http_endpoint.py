"""/metrics (Prometheus text format) and /healthz, served from the supervisor's latest view of
its bridges by a standard-library HTTP server on a thread of its own, bounded in connections,
time and descriptors whatever its clients do."""
from __future__ import annotations

import errno
import io
import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from quarvel_gateway import log

# Connections served at once, each on a thread of its own; further ones wait in the listen
# backlog, where they cost the supervisor neither a thread nor a descriptor.
MAX_CONNECTIONS = 64
# Room for a burst of scrapers connecting at once: a connection the backlog has no room for is
# retried by TCP only after 1 s, then 3 s, 7 s...
LISTEN_BACKLOG = 512
# A client has this long from its connection to the end of our answer: a scraper needs
# milliseconds, an idle or trickling client is cut off.
CLIENT_DEADLINE_S = 5.0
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
    ("quarvel_bridge_running", "gauge", "1 while the bridge is started", "running"),
    ("quarvel_last_sample_age_seconds", "gauge", "Seconds since the last sample (NaN before the first)", "age"),
)


def _number(value) -> str:
    if value is None:
        return "NaN"
    if isinstance(value, bool):
        return "1" if value else "0"
    return f"{value:.3f}" if isinstance(value, float) else str(value)


def render_metrics(rows: list[dict], start_time: float) -> str:
    lines = []
    for metric, kind, help_text, field in _SERIES:
        lines += [f"# HELP {metric} {help_text}", f"# TYPE {metric} {kind}"]
        lines += [f'{metric}{{bridge="{row["name"]}"}} {_number(row[field])}' for row in rows]
    lines += ["# HELP quarvel_gateway_start_time_seconds Unix time the gateway started",
              "# TYPE quarvel_gateway_start_time_seconds gauge",
              f"quarvel_gateway_start_time_seconds {start_time:.3f}"]
    return "\n".join(lines) + "\n"


class _DeadlineReader(io.RawIOBase):
    """The client's socket read with one deadline for the whole request, however it trickles."""

    def __init__(self, sock: socket.socket, deadline: float):
        super().__init__()
        self._sock = sock
        self._deadline = deadline

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        remaining = self._deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("client deadline passed")
        self._sock.settimeout(remaining)
        return self._sock.recv_into(buffer)


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False  # a stop never waits for a client: the deadline ends each one anyway
    request_queue_size = LISTEN_BACKLOG

    def __init__(self, address, handler, max_connections: int):
        self._slots = threading.BoundedSemaphore(max_connections)
        self.closing = threading.Event()
        super().__init__(address, handler)

    def get_request(self):
        try:
            return super().get_request()
        except OSError as error:
            if error.errno in _OUT_OF_RESOURCES:
                time.sleep(_ACCEPT_PAUSE_S)
            raise

    def process_request(self, request, client_address) -> None:
        # While every slot is taken the accept loop waits here, and new clients in the backlog.
        while not self._slots.acquire(timeout=0.2):
            if self.closing.is_set():
                self.shutdown_request(request)
                return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._slots.release()  # no thread: the caller closes the connection
            raise

    def process_request_thread(self, request, client_address) -> None:
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._slots.release()

    def handle_error(self, request, client_address) -> None:
        pass  # a client that went away or ran out of time: nothing the journal needs


class Endpoint:
    """`snapshot()` returns (rows, start_time, unhealthy) where unhealthy maps name -> why."""

    def __init__(self, host: str, port: int, snapshot, *, max_connections: int = MAX_CONNECTIONS,
                 deadline_s: float = CLIENT_DEADLINE_S):
        endpoint = self

        class Handler(BaseHTTPRequestHandler):
            def setup(self) -> None:
                super().setup()
                self.deadline = time.monotonic() + deadline_s
                self.rfile = io.BufferedReader(_DeadlineReader(self.connection, self.deadline))

            def do_GET(self) -> None:  # noqa: N802 (the library's name)
                rows, start_time, unhealthy = snapshot()
                if self.path == "/metrics":
                    endpoint._answer(self, 200, "text/plain; version=0.0.4", render_metrics(rows, start_time))
                elif self.path == "/healthz":
                    if unhealthy:
                        body = json.dumps({"status": "unhealthy", "bridges": unhealthy}, sort_keys=True) + "\n"
                        endpoint._answer(self, 503, "application/json", body)
                    else:
                        endpoint._answer(self, 200, "text/plain", "ok\n")
                else:
                    endpoint._answer(self, 404, "text/plain", "not found\n")

            def log_message(self, *args) -> None:
                pass  # scrapes every few seconds would drown the journal

        self.server = _Server((host, port), Handler, max_connections)
        self._thread = threading.Thread(target=self.server.serve_forever, name="http", daemon=True)

    @staticmethod
    def _answer(handler: BaseHTTPRequestHandler, status: int, content_type: str, body: str) -> None:
        data = body.encode()
        # the answer's sending within the same deadline (a socket timeout bounds a whole sendall)
        handler.connection.settimeout(max(0.01, handler.deadline - time.monotonic()))
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)

    @property
    def address(self) -> str:
        host, port = self.server.server_address[:2]
        return f"{host!s}:{port}"

    def start(self) -> None:
        self._thread.start()
        log.info("gateway", f"Metrics and health on http://{self.address}/metrics and /healthz")

    def close(self) -> None:
        self.server.closing.set()
        self.server.shutdown()
        self.server.server_close()
