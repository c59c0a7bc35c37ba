"""A tls:// URL to a server whose certificate comes from a private CA: trusted when the CA is given
the way OpenSSL reads it (SSL_CERT_FILE), refused with a clear line when it is not."""
import os

import pytest

from nats_production_fixtures import make_plc, make_subscriber  # noqa: F401  (fixtures)
from testkit.bridge_process import BridgeProcess
from testkit.helpers import SUBJECT, T2O_SIZE, free_udp_port
from testkit.nats_server import NatsServer
from testkit.private_ca import PrivateCa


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
