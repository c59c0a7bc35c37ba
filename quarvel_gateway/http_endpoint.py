"""/metrics (Prometheus text format) and /healthz, served from the supervisor's latest view of
its bridges by a standard-library HTTP server on a thread of its own."""
from __future__ import annotations

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from quarvel_gateway import log

_SERIES = (
    ("quarvel_samples_received_total", "counter", "Samples received from the PLC", "received"),
    ("quarvel_samples_published_total", "counter", "Samples published to NATS", "published"),
    ("quarvel_reconnects_total", "counter", "Successful re-opens of the I/O connection", "reconnects"),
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


class Endpoint:
    """`snapshot()` returns (rows, start_time, unhealthy) where unhealthy maps name -> why."""

    def __init__(self, host: str, port: int, snapshot):
        endpoint = self

        class Handler(BaseHTTPRequestHandler):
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

        self.server = ThreadingHTTPServer((host, port), Handler)
        self.server.daemon_threads = True
        self._thread = threading.Thread(target=self.server.serve_forever, name="http", daemon=True)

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
        host, port = self.server.server_address[:2]
        return f"{host!s}:{port}"

    def start(self) -> None:
        self._thread.start()
        log.info("gateway", f"Metrics and health on http://{self.address}/metrics and /healthz")

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()
