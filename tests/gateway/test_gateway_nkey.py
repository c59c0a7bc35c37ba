"""NKey users made by `quarvel-gateway nkey`: a seed a real nats-server takes, its public key derived
for a plant that leaves `nkey` out, and a given `nkey` that does not belong to its seed refused by
--check."""
from __future__ import annotations

import os
import stat

import pytest

from plant_parts import bridge_entry
from testkit.gateway import GatewayProcess, plant_toml, run_gateway
from testkit.nats_server import NatsServer
from testkit.nats_subscriber import NatsSubscriber
from testkit.nkeys import KeyPair
from quarvel_gateway import nkey


def test_a_new_seed_is_the_owners_alone_and_its_key_lets_a_bridge_publish(tmp_path, plcs):
    seed_file = tmp_path / "line1.nk"
    made = run_gateway(["nkey", "new", str(seed_file)])
    assert made.returncode == 0, made.stderr
    public = made.stdout.strip()
    assert len(public) == 56 and public.startswith("U")
    assert stat.S_IMODE(os.stat(seed_file).st_mode) == 0o600
    seed = seed_file.read_text().strip()
    assert len(seed) == 58 and seed.startswith("SU")
    assert seed not in made.stdout + made.stderr
    shown = run_gateway(["nkey", "public", str(seed_file)])
    assert (shown.returncode, shown.stdout) == (0, public + "\n")

    subscriber_key = KeyPair.user()
    (tmp_path / "subscriber.nk").write_text(subscriber_key.seed)
    users = f"{{ nkey: {public} }}, {{ nkey: {subscriber_key.public} }}"
    with NatsServer(config=f"authorization {{ users = [ {users} ] }}") as server:
        entry = bridge_entry("line1", plcs(1)[0].address)
        # no nkey: the gateway derives it from the seed
        text = plant_toml(server.url, [entry]).replace("[log]", f'nkey_seed_file = "{seed_file}"\n[log]', 1)
        (tmp_path / "plant.toml").write_text(text)
        check = run_gateway(["--check", str(tmp_path / "plant.toml")])
        assert check.returncode == 0, check.stderr
        assert f"  nats nkey = {public}\n" in check.stdout
        identity = ["--nkey", subscriber_key.public, "--seed", tmp_path / "subscriber.nk"]
        with NatsSubscriber(server.url, entry["nats_subject"], identity=identity) as subscriber, \
                GatewayProcess(text) as gateway:
            assert len(subscriber.collect(5, timeout=60)) == 5
        assert not any(seed in line for line in gateway.log())


def test_the_public_key_of_a_seed_encoded_elsewhere():
    """The test kit's own encoder (another writing of the same rules) makes the pair."""
    for _ in range(20):
        pair = KeyPair.user()
        assert nkey.public_key(pair.seed) == pair.public


def test_a_seed_among_the_lines_of_a_credentials_file(tmp_path):
    pair = KeyPair.user()
    path = tmp_path / "user.creds"
    path.write_text("-----BEGIN NATS USER JWT-----\neyJ0eXAi.x.y\n------END NATS USER JWT------\n\n"
                    f"-----BEGIN USER NKEY SEED-----\n{pair.seed}\n------END USER NKEY SEED------\n")
    assert run_gateway(["nkey", "public", str(path)]).stdout == pair.public + "\n"


def test_check_refuses_an_nkey_that_does_not_belong_to_its_seed(tmp_path):
    seed_file = tmp_path / "line1.nk"
    seed_file.write_text(KeyPair.user().seed)
    other = KeyPair.user().public
    path = tmp_path / "plant.toml"
    path.write_text(plant_toml("nats://127.0.0.1:4222", [bridge_entry("line1", "127.0.0.5")]).replace(
        "[log]", f'nkey = "{other}"\nnkey_seed_file = "{seed_file}"\n[log]', 1))
    result = run_gateway(["--check", str(path)])
    assert result.returncode == 2
    assert result.stderr.splitlines() == [
        f'{path}: [nats]: key "nkey": nkey does not belong to the seed in {seed_file}']


def _one_letter_changed(seed: str) -> str:
    """A letter of the key itself (the last one also holds two bits that decode to nothing)."""
    return seed[:10] + ("A" if seed[10] != "A" else "B") + seed[11:]


@pytest.mark.parametrize("content, why", [
    ("not a seed at all\n", "no NKey user seed (SU...) in it"),
    (lambda: _one_letter_changed(KeyPair.user().seed), "its checksum does not match"),
])
def test_nkey_public_says_why_a_file_holds_no_usable_seed(tmp_path, content, why):
    path = tmp_path / "bad.nk"
    path.write_text(content() if callable(content) else content)
    result = run_gateway(["nkey", "public", str(path)])
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"quarvel-gateway nkey: {path}: {why}\n"


def test_nkey_new_never_overwrites_a_seed(tmp_path):
    path = tmp_path / "line1.nk"
    path.write_text("SUEXISTING\n")
    result = run_gateway(["nkey", "new", str(path)])
    assert result.returncode == 1
    assert result.stderr == f"quarvel-gateway nkey: {path} exists already: a seed is never overwritten\n"
    assert path.read_text() == "SUEXISTING\n"
