"""The gateway beside a service manager that stops reading its notifications: the supervisor's
loop goes on, drops and counts what cannot be queued, and still acts on signals."""
from __future__ import annotations

import signal
import socket
import uuid

from plant_parts import bridge_entry
from testkit.gateway import GatewayProcess, plant_toml
from testkit.simplc_process import pick_address


def test_full_notification_queue_is_dropped_counted_and_the_stop_signal_still_acted_on(nats, metrics_port):
    name = "\0" + f"quarvel-test-{uuid.uuid4().hex}"
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager, \
            socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as filler:
        manager.bind(name)
        # the queue full before the gateway starts: every datagram it sends finds no room
        filler.setblocking(False)
        queued = 0
        try:
            while True:
                filler.sendto(b"X=1", name)
                queued += 1
        except BlockingIOError:
            pass
        assert queued > 0
        toml = plant_toml(nats.url, [bridge_entry("b", pick_address())], metrics_port=metrics_port)
        # the watchdog asks for a datagram every 50 ms
        env = {"NOTIFY_SOCKET": "@" + name[1:], "WATCHDOG_USEC": "100000"}
        with GatewayProcess(toml, env=env) as gateway:
            gateway.wait_log(r"\[WARNING\] .*The service manager's notification queue is full: notifications are "
                             r"dropped until it reads again")
            gateway.wait_metric("quarvel_service_manager_notifications_dropped_total", None, lambda v: v >= 20,
                                timeout=60)
            assert gateway.get("/livez")[0] == 200
            gateway.signal(signal.SIGTERM)
            # hang guard: the stop takes well under a second here
            assert gateway.proc.wait(60) == 0
            assert any(line.endswith("[gateway] Stopped") for line in gateway.log())
            # the queue was never read: what the gateway sent found no room, not one line per drop
            assert sum("notification queue is full" in line for line in gateway.log()) == 1
        # the manager reads again: nothing more queued than what the test put there
        manager.setblocking(False)
        received = 0
        try:
            while manager.recv(64) == b"X=1":
                received += 1
        except BlockingIOError:
            pass
        assert received == queued
