"""A plant file the gateway refuses names the file the operator edits (--origin, as the unit passes
for its credential copy); a re-read that refuses the file on disk says that a restart would fail
too, and quarvel_config_refused and /status show it until a good file is read."""
from __future__ import annotations

import json
import signal
import sys

from plant_parts import bridge_entry
from testkit.gateway import GatewayProcess, plant_toml, run_gateway

ORIGIN = "/etc/quarvel/plant.toml"


def test_a_refused_file_is_named_as_the_operator_knows_it(tmp_path):
    copy = tmp_path / "credentials" / "plant.toml"
    copy.parent.mkdir()
    copy.write_text(plant_toml("nats://127.0.0.1:4222", [bridge_entry("line1", "127.0.0.5", rpi="fast")]))
    for args in (["--origin", ORIGIN, str(copy)], ["--check", "--origin", ORIGIN, str(copy)]):
        result = run_gateway(args)
        assert result.returncode == 2
        assert result.stderr.splitlines() == [f'{ORIGIN}: bridge "line1": key "rpi": must be an integer, got a string']


def test_a_refused_reread_says_a_restart_would_fail_and_shows_it_until_mended(nats, plcs, metrics_port):
    plc = plcs(1)[0]
    good = plant_toml(nats.url, [bridge_entry("line1", plc.address)], metrics_port=metrics_port)
    with GatewayProcess(good, command=_with_origin) as gateway:
        gateway.wait_health(200)
        assert gateway.metrics()[("quarvel_config_refused", None)] == 0
        mark = len(gateway.log())
        gateway.rewrite(good.replace('nats_subject = "plant.line1"', 'nats_subject = ""'))
        gateway.signal(signal.SIGHUP)
        gateway.wait_log(r"The next start of the gateway will fail too until /etc/quarvel/plant.toml is fixed",
                         since=mark)
        assert gateway.metrics()[("quarvel_config_refused", None)] == 1
        refused = json.loads(gateway.get("/status")[1])["file"]
        assert refused == {"refused": True, "problems": [
            'bridge "line1": key "nats_subject": must be a NATS subject to publish on, got an empty string']}
        lines = gateway.log()[mark:]
        assert any(line.endswith('[gateway] /etc/quarvel/plant.toml: bridge "line1": key "nats_subject": must be '
                                 "a NATS subject to publish on, got an empty string") for line in lines), lines
        assert gateway.get("/readyz")[0] == 200  # the running plant is as healthy as before

        mark = len(gateway.log())
        gateway.rewrite(good)
        gateway.signal(signal.SIGHUP)
        gateway.wait_log(r"Reload: added=", since=mark)
        assert gateway.metrics()[("quarvel_config_refused", None)] == 0
        assert json.loads(gateway.get("/status")[1])["file"] == {"refused": False, "problems": []}


def _with_origin(path) -> list[str]:
    return [sys.executable, "-m", "quarvel_gateway", "--origin", ORIGIN, str(path)]


def test_the_units_reload_check_refusal_is_shown_by_the_running_gateway(nats, plcs, metrics_port):
    """Under the unit a refused file is never signalled; its reload check sends SIGUSR2 instead."""
    plc = plcs(1)[0]
    plant = plant_toml(nats.url, [bridge_entry("line1", plc.address)], metrics_port=metrics_port)
    with GatewayProcess(plant, command=_with_origin) as gateway:
        gateway.wait_health(200)
        mark = len(gateway.log())
        gateway.signal(signal.SIGUSR2)
        gateway.wait_log(r"The next start of the gateway will fail too until /etc/quarvel/plant.toml is fixed",
                         since=mark)
        assert gateway.metrics()[("quarvel_config_refused", None)] == 1
        assert gateway.get("/readyz")[0] == 200
        gateway.signal(signal.SIGHUP)  # the mended file's reload
        gateway.wait_log(r"Reload: added=", since=mark)
        assert gateway.metrics()[("quarvel_config_refused", None)] == 0
        assert gateway.proc.poll() is None
