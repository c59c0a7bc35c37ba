"""[log] level decides which of the module's lines reach the gateway's log: its own lifecycle
lines come and go with it."""
from __future__ import annotations

import pytest

from plant_parts import bridge_entry
from testkit.gateway import GatewayProcess, plant_toml

MODULE_INFO_LINE = "[INFO] [b] Bridge started successfully"


@pytest.mark.parametrize("level, shown", [("info", True), ("warning", False), ("ERROR", False)])
def test_log_level_sets_the_module_threshold(nats, plcs, metrics_port, level, shown):
    plc = plcs(1)[0]
    toml = plant_toml(nats.url, [bridge_entry("b", plc.address)], metrics_port=metrics_port, log_level=level)
    with GatewayProcess(toml) as gateway:
        gateway.wait_metric("quarvel_samples_received_total", "b", lambda v: v > 10)
        gateway.stop()
    assert any(MODULE_INFO_LINE in line for line in gateway.log()) == shown, gateway.log()
