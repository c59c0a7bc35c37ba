"""NATS servers secured the ways plants secure them: an operator/account/user JWT chain (memory
resolver), an NKey user, mutual TLS with a private CA. The bridge gets its identity through
configure_nats, the subscriber has one of its own; a refused identity gives clear lines, never a
secret, and a credential rotated on disk is used by the next connection."""
import os
import re
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from nats_production_fixtures import make_plc, make_subscriber  # noqa: F401  (fixtures)
from testkit.bridge_process import BridgeProcess
from testkit.helpers import SUBJECT, T2O_SIZE, free_udp_port, wait_until
from testkit.nats_server import NatsServer, connections
from testkit.nats_subscriber import NatsSubscriber
from testkit.nkeys import KeyPair, NatsOperator
from testkit.private_ca import PrivateCa
from testkit.python_child import run_python


def write(folder: Path, name: str, text: str) -> Path:
    path = folder / name
    path.write_text(text)
    path.chmod(0o600)
    return path


def replace(path: Path, text: str) -> None:
    """Replaces a file the way a credentials manager does: a new file renamed over the old one."""
    fresh = path.with_suffix(".new")
    fresh.write_text(text)
    os.replace(fresh, path)


def secrets_in(lines: list[str], secrets: list[str]) -> int:
    """How many lines hold a seed or a JWT (a number, so that a failing check shows neither)."""
    # A JWT's header is base64 of '{"typ"...', so every JWT starts with "eyJ".
    return sum("eyJ" in line or any(secret in line for secret in secrets) for line in lines)


def bridge_for(plc, url: str, nats_options: dict) -> BridgeProcess:
    return BridgeProcess(plc.address, url, SUBJECT, nats_options=nats_options, t2o_size=T2O_SIZE, rpi=5000,
                         port=free_udp_port(), connection_timeout_multiplier=7)


@pytest.fixture(scope="module")
def operator_mode(tmp_path_factory):
    """A server trusting one operator, its account preloaded; users are made per case."""
    folder = tmp_path_factory.mktemp("operator")
    operator = NatsOperator()
    account = operator.account("PLANT")
    with NatsServer(config=operator.server_config([account], folder)) as server:
        subscriber_creds = write(folder, "subscriber.creds", account.creds(account.user("subscriber")))
        yield SimpleNamespace(server=server, account=account, folder=folder,
                              identity=["--creds", subscriber_creds])


@pytest.fixture(scope="module")
def nkey_mode(tmp_path_factory):
    folder = tmp_path_factory.mktemp("nkey")
    bridge_key, subscriber_key = KeyPair.user(), KeyPair.user()
    config = f"authorization {{ users = [ {{ nkey: {bridge_key.public} }}, {{ nkey: {subscriber_key.public} }} ] }}"
    with NatsServer(config=config) as server:
        yield SimpleNamespace(server=server, folder=folder, key=bridge_key,
                              identity=["--nkey", subscriber_key.public,
                                        "--seed", write(folder, "subscriber.nk", subscriber_key.seed)])


@pytest.fixture(scope="module")
def mtls_mode(tmp_path_factory):
    folder = tmp_path_factory.mktemp("mtls")
    ca = PrivateCa(folder / "ca")
    with NatsServer(config=ca.server_config(verify_clients=True), monitor=True) as server:
        cert, key = ca.client_cert("subscriber")
        yield SimpleNamespace(server=server, folder=folder, ca=ca, url=server.url.replace("nats://", "tls://"),
                              monitor=server.monitor_port,
                              identity=["--tls-ca", ca.ca_file, "--tls-cert", cert, "--tls-key", key])


def operator_case(make):
    def build(mode):
        options, secrets = make(mode.account, mode.folder)
        return mode.server.url, options, secrets
    return ("operator_mode", build)


def user_files(account, folder, *, seed_text=None):
    user = account.user("line1")
    jwt = write(folder, "line1.jwt", account.user_jwt(user))
    seed = write(folder, "line1.nk", user.seed if seed_text is None else seed_text(jwt))
    return {"user_jwt_file": jwt, "nkey_seed_file": seed}, [user.seed]


def creds_file(account, folder, *, expires=None, seed_of=None):
    user = account.user("line1")
    text = account.creds(user, expires=expires)
    if seed_of is not None:  # the JWT of one user with the seed of another
        other = account.user("other")
        text = text.replace(user.seed, other.seed)
        return {"creds": write(folder, "line1.creds", text)}, [user.seed, other.seed]
    return {"creds": write(folder, "line1.creds", text)}, [user.seed]


def nkey_case(seed_of_bridge: bool):
    def build(mode):
        key = mode.key if seed_of_bridge else KeyPair.user()
        seed = write(mode.folder, "line1.nk", key.seed)
        return mode.server.url, {"nkey": mode.key.public, "nkey_seed_file": seed}, [key.seed]
    return ("nkey_mode", build)


def mtls_case(client_ca: str | None, **extra):
    def build(mode):
        options = {"tls_ca": mode.ca.ca_file, "name": "line1", **extra}
        if client_ca is not None:
            ca = mode.ca if client_ca == "same" else PrivateCa(mode.folder / "foreign")
            options["tls_cert"], options["tls_key"] = ca.client_cert(f"line1-{client_ca}")
        return mode.url, options, []
    return ("mtls_mode", build)


# (mode fixture and the bridge's options, None when delivered or the lines of the refusal)
CASES = {
    "creds file": (operator_case(creds_file), None),
    "JWT and seed files": (operator_case(user_files), None),
    "expired user JWT": (operator_case(lambda a, f: creds_file(a, f, expires=int(time.time()) - 60)),
                         ["Error connecting to NATS: ", "NATS connect error: .*[Aa]uthorization"]),
    "wrong seed": (operator_case(lambda a, f: creds_file(a, f, seed_of="other")),
                   ["Error connecting to NATS: ", "NATS connect error: .*[Aa]uthorization"]),
    "seed file holding a JWT": (operator_case(lambda a, f: user_files(a, f, seed_text=lambda jwt: jwt.read_text())),
                                ["Error connecting to NATS: ", "NATS connect error: "]),
    "empty creds file": (operator_case(lambda a, f: ({"creds": write(f, "empty.creds", "")}, [])),
                         ["Error setting NATS credentials: Invalid Argument",
                          "NATS credentials file is empty: .*/empty.creds$"]),
    "NKey user": (nkey_case(seed_of_bridge=True), None),
    "NKey user, seed of another key": (nkey_case(seed_of_bridge=False),
                                       ["Error connecting to NATS: ", "NATS connect error: .*[Aa]uthorization"]),
    "client certificate": (mtls_case("same"), None),
    "client certificate of another CA": (mtls_case("foreign"), ["Error connecting to NATS: "]),
    "no client certificate": (mtls_case(None), ["Error connecting to NATS: "]),
    "server certificate without the expected name": (mtls_case("same", tls_hostname="nats.plant.local"),
                                                     ["Error connecting to NATS: SSL Error",
                                                      "NATS TLS error: .*hostname mismatch"]),
}


@pytest.mark.parametrize("case", CASES)
def test_secured_server(request, make_plc, make_subscriber, case):
    (fixture, build), refusal = CASES[case]
    mode = request.getfixturevalue(fixture)
    url, options, secrets = build(mode)
    bridge = bridge_for(make_plc(), url, options)
    if refusal is None:
        subscriber = NatsSubscriber(url, SUBJECT, identity=mode.identity).start()
        try:
            with bridge:
                assert len(subscriber.collect(5, timeout=30)) == 5
                if "name" in options:  # the server shows the bridge's connection by its name
                    names = [c.get("name") for c in connections(mode.monitor)]
                    assert options["name"] in names, names
        finally:
            subscriber.stop()
        assert secrets_in(bridge.log, secrets) == 0
        return
    with pytest.raises(RuntimeError, match="bridge did not start"):  # start() said False
        bridge.start()
    lines = bridge.log
    shown = "\n".join(lines)
    errors = [line for line in lines if line.startswith("[ERROR] ")]
    for pattern in refusal:
        assert any(re.match(r"\[ERROR\] " + pattern, line) for line in errors), (pattern, shown)
    assert errors[-1] == "[ERROR] Failed to initialize NATS", shown
    assert len(errors) <= 3, shown  # the connect failure, nats.c's reason, the summary
    assert not any("Connecting to EIP PLC" in line for line in lines), shown  # nothing sent to the PLC
    assert secrets_in(lines, secrets) == 0


def test_revoked_credential_is_refused_and_a_rotated_file_brings_the_bridge_back(tmp_path, make_plc):
    operator = NatsOperator()
    account = operator.account("PLANT")
    first, second = account.user("line1"), account.user("line1-rotated")
    creds = write(tmp_path, "line1.creds", account.creds(first))
    subscriber_creds = write(tmp_path, "subscriber.creds", account.creds(account.user("subscriber")))
    secrets = [first.seed, second.seed]
    with NatsServer(config=operator.server_config([account], tmp_path)) as server:
        subscriber = NatsSubscriber(server.url, SUBJECT, identity=["--creds", subscriber_creds]).start()
        try:
            with bridge_for(make_plc(), server.url, {"creds": creds}) as bridge:
                subscriber.collect(5, timeout=30)
                # The operator revokes the bridge's user; the server comes back knowing it.
                account.revoke(first)
                server.stop()
                server.reconfigure(operator.server_config([account], tmp_path))
                refused_at = time.monotonic()
                server.start()
                subscriber.wait_reconnected()
                bridge.wait_log(r"\[ERROR\] NATS authorization refused: Authorization Violation count=1",
                                since=refused_at)
                # Samples keep arriving from the PLC while none can be published.
                before = bridge.counts()
                time.sleep(5)  # the refusal lasts: nats.c's attempts 2 s apart, whose lines are counted below
                # received keeps counting (as fast as a busy machine lets the PLC send)
                during = wait_until(lambda: (counts := bridge.counts())["received"] > before["received"] + 100
                                    and counts, timeout=30, what="100 samples received during the refusal")
                assert during["running"]
                # nats.c tried again every 2 s meanwhile: one line says it, not one per attempt.
                refusals = [line for line in bridge.log_since(refused_at) if "uthorization" in line]
                assert len(refusals) == 1, refusals

                subscriber.drain(0.5)  # what came before the revocation; nothing comes during it

                replace(creds, account.creds(second))
                bridge.wait_log(r"NATS reconnected", since=refused_at, timeout=60)
                subscriber.collect(5, timeout=30)
                after = bridge.counts()
                assert after["published"] > during["published"], (during, after)
        finally:
            subscriber.stop()
        assert secrets_in(bridge.log, secrets) == 0


_SWAP_THEN_START = """
import os, sys, quarvel
url, kind, creds = sys.argv[1:4]
bridge = quarvel.Quarvel("127.0.0.1", url, "plant.line1")
bridge.configure_nats(creds=creds)
# After the check: the file becomes what nats.c would have waited on, or read whole.
if kind == "fifo":
    os.unlink(creds)
    os.mkfifo(creds)
else:
    os.truncate(creds, 1 << 30)  # sparse: no disk used
print(bridge.start())
"""


@pytest.mark.parametrize("kind, reason", [("fifo", "not a regular file"), ("huge", "larger than 1048576 bytes")])
def test_a_credentials_file_swapped_after_its_check_fails_the_start_at_once(operator_mode, tmp_path, kind, reason):
    options, secrets = creds_file(operator_mode.account, tmp_path)
    # The hang guard: a start waiting on a FIFO never returns.
    done = run_python(_SWAP_THEN_START, args=[operator_mode.server.url, kind, options["creds"]], timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "False", done.stdout
    assert re.search(rf"^\[ERROR\] NATS connect error: .*user JWT file: {reason}$", done.stderr, re.M), done.stderr
    assert secrets_in(done.stderr.splitlines(), secrets) == 0


def test_a_credentials_file_swapped_for_a_fifo_holds_neither_the_reconnect_nor_stop(tmp_path, make_plc):
    operator = NatsOperator()
    account = operator.account("PLANT")
    user = account.user("line1")
    creds = write(tmp_path, "line1.creds", account.creds(user))
    with NatsServer(config=operator.server_config([account], tmp_path)) as server:
        bridge = bridge_for(make_plc(), server.url, {"creds": creds}).start()
        try:
            bridge.wait_log(r"Connected to NATS successfully")
            creds.unlink()
            os.mkfifo(creds)
            lost_at = time.monotonic()
            server.restart()
            bridge.wait_log(r"NATS reconnect attempts fail: ", since=lost_at, timeout=60)
            # Samples are still taken from the PLC: the outbox's thread is not held either.
            before = bridge.counts()["received"]
            wait_until(lambda: bridge.counts()["received"] > before + 100, what="samples during the refusals")
            replace(creds, account.creds(user))
            bridge.wait_log(r"NATS reconnected|New NATS connection made", since=lost_at, timeout=60)
            # stop()'s own timeout is the hang guard: it never returned while nats.c waited on the FIFO.
            bridge.stop()
        finally:
            bridge.close()
        assert secrets_in(bridge.log, [user.seed]) == 0
