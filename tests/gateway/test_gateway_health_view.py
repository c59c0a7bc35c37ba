"""The supervisor's view of a plant whose bridge processes are not all there yet (the moments
while they are being spawned): /healthz over a real socket and the service manager's messages."""
from __future__ import annotations

import json
import socket
import urllib.error
import urllib.request
import uuid

import pytest

from testkit.gateway import plant_toml
from quarvel_gateway import config
from quarvel_gateway.http_endpoint import Endpoint
from quarvel_gateway.notify import Notifier
from quarvel_gateway.supervisor import Supervisor

NAMES = ["p0", "p1", "p2"]


@pytest.fixture
def supervisor(tmp_path) -> Supervisor:
    """A supervisor of three bridges that has spawned none of them."""
    path = tmp_path / "plant.toml"
    path.write_text(plant_toml("nats://127.0.0.1:4222", [
        {"name": name, "plc_address": f"127.0.0.{10 + i}", "nats_subject": f"plant.{name}", "port": 3000 + i}
        for i, name in enumerate(NAMES)]))
    return Supervisor(str(path), config.load(str(path)))


def test_health_names_every_bridge_not_spawned_yet(supervisor):
    endpoint = Endpoint("127.0.0.1", 0, supervisor.snapshot)
    endpoint.start()
    try:
        with pytest.raises(urllib.error.HTTPError) as reply:
            urllib.request.urlopen(f"http://{endpoint.address}/healthz", timeout=10)
        assert reply.value.code == 503
        assert json.loads(reply.value.read())["bridges"] == {name: "not started yet" for name in NAMES}
    finally:
        endpoint.close()


@pytest.mark.parametrize("quiet_s, status", [(0.0, 200), (31.0, 503)])
def test_liveness_follows_the_supervisors_loop_not_its_bridges(supervisor, quiet_s, status):
    """Not one bridge is up, yet the supervisor is alive while its loop comes round."""
    supervisor.came_round -= quiet_s
    endpoint = Endpoint("127.0.0.1", 0, supervisor.snapshot, alive=supervisor.alive)
    endpoint.start()
    try:
        try:
            with urllib.request.urlopen(f"http://{endpoint.address}/livez", timeout=10) as reply:
                code = reply.status
        except urllib.error.HTTPError as error:
            code = error.code
        assert code == status
    finally:
        endpoint.close()


def test_service_manager_is_not_told_ready_before_every_bridge_had_an_attempt(supervisor):
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
        name = f"quarvel-test-{uuid.uuid4().hex}"
        manager.bind("\0" + name)
        manager.settimeout(10)
        supervisor.notifier = Notifier("@" + name)
        supervisor._update_service_manager()
        assert manager.recv(256).decode() == "STATUS=0 of 3 bridges up"
        manager.settimeout(0.5)
        with pytest.raises(TimeoutError):
            manager.recv(256)  # no READY=1 after it either
