"""Health that follows the data path: a real nats-server killed and started again under a
running gateway, while a real subscriber counts what arrives; /readyz names the NATS side,
/livez stays up, and the metrics follow the outage and the recovery."""
from __future__ import annotations

import json
import subprocess
import urllib.request

from plant_parts import RPI_US, bridge_entry
from testkit.gateway import GatewayProcess, plant_toml
from testkit.helpers import wait_until
from testkit.nats_server import NatsServer
from testkit.nats_subscriber import NatsSubscriber

NATS_STATE = "quarvel_nats_connection_state"
PLC_STATE = "quarvel_plc_connection_state"
BUFFERED = "quarvel_nats_buffered_samples"


def test_nats_outage_is_named_by_readiness_and_metrics_and_recovers(plcs, metrics_port):
    (plc,) = plcs(1)
    bridge = bridge_entry("line", plc.address)
    with NatsServer() as server, NatsSubscriber(server.url, bridge["nats_subject"]) as subscriber, \
            GatewayProcess(plant_toml(server.url, [bridge], metrics_port=metrics_port)) as gateway:
        gateway.wait_health(200)
        with urllib.request.urlopen(f"http://127.0.0.1:{gateway.metrics_port}/metrics", timeout=5) as reply:
            assert reply.headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
            text = reply.read().decode()
        for series in ("quarvel_build_info{version=", "process_cpu_seconds_total ", "process_open_fds ",
                       'quarvel_packet_interval_ratio_bucket{bridge="line",le="+Inf"} '):
            assert series in text, series
        # Prometheus's own reader takes the whole exposition, the interval histogram included.
        checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                                 timeout=120)
        assert "error" not in (checked.stdout + checked.stderr).lower(), checked.stdout + checked.stderr
        assert gateway.metrics()[("quarvel_packet_interval_api_seconds", "line")] == RPI_US / 1e6
        assert gateway.states(NATS_STATE) == gateway.states(PLC_STATE) == {"line": "connected"}
        subscriber.collect(20, timeout=30)

        server.stop()  # SIGKILL: the bridge's connection breaks without a goodbye
        gateway.wait_health(503)
        wait_until(lambda: json.loads(gateway.get("/readyz")[1])["bridges"] == {"line": "nats down"},
                   timeout=30, what="/readyz naming the NATS side", interval=0.2)
        assert gateway.get("/livez") == (200, "ok\n")
        gateway.wait_state(NATS_STATE, "line", "reconnecting")
        assert gateway.states(PLC_STATE) == {"line": "connected"}
        # what the PLC sends meanwhile waits in the NATS client's buffer
        gateway.wait_metric(BUFFERED, "line", lambda v: v > 0)

        server.start()  # the same port
        gateway.wait_health(200, timeout=60)
        assert gateway.states(NATS_STATE) == {"line": "connected"}
        gateway.wait_metric(BUFFERED, "line", lambda v: v == 0)
        subscriber.wait_reconnected(timeout=60)
        subscriber.drain(0.5)
        assert len(subscriber.collect(20, timeout=30)) == 20
        assert gateway.metrics()[("quarvel_samples_refused_total", "line")] == 0
