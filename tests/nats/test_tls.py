"""A tls:// URL to a server whose certificate comes from a private CA: trusted when the CA is given
the way OpenSSL reads it (SSL_CERT_FILE), refused with a clear line when it is not. A server that
requires TLS for a while does not stop a nats:// bridge for good."""
import os
import time

import pytest

from nats_production_fixtures import make_bridge, make_plc, make_subscriber  # noqa: F401  (fixtures)
from testkit.bridge_process import BridgeProcess
from testkit.helpers import SUBJECT, T2O_SIZE, free_udp_port, wait_until
from testkit.nats_server import NatsServer
from testkit.private_ca import PrivateCa

# The bridge connects afresh after the same reconnect failure lasted this long: half the product's
# 20 s. The TLS period before it takes about 3 s (nats.c's 2 s between reconnect attempts and the
# bridge's check once a second, timers both), which must stay well short of it.
STUCK_AFTER_MS = 10_000


@pytest.mark.parametrize("ca_given", [True, False], ids=["CA given", "CA not given"])
def test_tls_with_a_private_ca(tmp_path, make_plc, make_subscriber, monkeypatch, ca_given):
    ca = PrivateCa(tmp_path / "ca")
    monkeypatch.setenv("SSL_CERT_FILE", str(ca.ca_file))  # the subscriber trusts it in both cases
    with NatsServer(config=ca.server_config()) as server:
        url = server.url.replace("nats://", "tls://")
        env = dict(os.environ)
        if not ca_given:
            env.pop("SSL_CERT_FILE")
            env.pop("SSL_CERT_DIR", None)
        bridge = BridgeProcess(make_plc().address, url, SUBJECT, env=env, t2o_size=T2O_SIZE, rpi=5000,
                               port=free_udp_port(), connection_timeout_multiplier=7)
        if ca_given:
            subscriber = make_subscriber(url)
            with bridge:
                subscriber.collect(10, timeout=30)
        else:
            with pytest.raises(RuntimeError):
                bridge.start()
            lines = bridge.log
            bridge.close()
            assert "[ERROR] Error connecting to NATS: SSL Error" in lines
            # The line after it says what to fix: the server's issuer is not trusted.
            assert any(line.startswith("[ERROR] NATS TLS error: ") and "unable to get local issuer certificate" in line
                       for line in lines), lines
            assert "[ERROR] Failed to initialize NATS" in lines


def test_a_period_of_tls_at_the_server_does_not_stop_publishing_for_good(tmp_path, make_plc, make_bridge,
                                                                       make_subscriber):
    # nats.c switches a connection to TLS for good when a server asks for it once: every later
    # reconnect to the plain server fails, and only a fresh connection gets through.
    plain = "max_payload: 1048576"
    with NatsServer(config=plain) as server:
        bridge = make_bridge(make_plc(), server.url,
                             env={**os.environ, "QUARVEL_TEST_NATS_STUCK_AFTER_MS": str(STUCK_AFTER_MS)})
        wait_until(lambda: bridge.counts()["published"] > 20, what="publishing")
        published_while_failing = []
        for config in (PrivateCa(tmp_path / "ca").server_config(), plain):
            began = time.monotonic()
            server.stop()
            server.reconfigure(config)
            server.start()
            bridge.wait_log(r"NATS reconnect attempts fail: ", since=began, timeout=30)
            published_while_failing.append(bridge.counts()["published"])
        subscriber = make_subscriber(server.url)
        bridge.wait_log(r"New NATS connection made", timeout=60)
        subscriber.collect(20, timeout=30)
        failures = [line for line in bridge.log if "NATS reconnect attempts fail: " in line]
    # Each failure once, with its cause: the handshake the bridge cannot verify, then the plain
    # server that the switched connection refuses.
    assert failures == ["[WARNING] NATS reconnect attempts fail: SSL Error",
                        "[WARNING] NATS reconnect attempts fail: Secure Connection not available"], failures
    # What the failing connection took meanwhile waited in nats.c's reconnect buffer and went with
    # the connection when it was replaced: none of it counts as published.
    assert published_while_failing[0] == published_while_failing[1], published_while_failing
