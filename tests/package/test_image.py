"""The container image: podman loads the OCI archive and runs it, as a user other than root,
against a simulated PLC and a nats-server on the host network; SIGTERM to `podman run` reaches
the gateway. podman is set up as it runs on these machines: runc, cgroupfs, no default ulimits
(crun fails on setrlimit and on a hybrid cgroup layout), storage in a folder of the test."""
from __future__ import annotations

import json
import tarfile
import tempfile
from pathlib import Path

import pytest

from conftest import assert_gateway_bridges, run

CONTAINERS_CONF = """\
[containers]
default_ulimits = []
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
"""


class Podman:
    def __init__(self, directory: Path):
        (directory / "containers.conf").write_text(CONTAINERS_CONF)
        (directory / "storage.conf").write_text(
            f'[storage]\ndriver = "overlay"\ngraphroot = "{directory}/storage"\nrunroot = "{directory}/run"\n')
        self.env = ["env", f"CONTAINERS_CONF={directory}/containers.conf",
                    f"CONTAINERS_STORAGE_CONF={directory}/storage.conf"]

    def command(self, *args: str) -> list[str]:
        return [*self.env, "podman", *args]

    def __call__(self, *args: str, check: bool = True) -> str:
        return run(self.command(*args), check=check).stdout


@pytest.fixture(scope="module")
def loaded(image):
    """podman with the image loaded: (podman, the image's name)."""
    with tempfile.TemporaryDirectory(prefix="quarvel-podman-") as tmp:
        podman = Podman(Path(tmp))
        output = podman("load", "--input", str(image))
        names = [line.split(": ", 1)[1].strip() for line in output.splitlines() if line.startswith("Loaded image")]
        assert len(names) == 1, output
        yield podman, names[0]
        podman("rmi", "--all", "--force", check=False)


def test_archive_holds_the_same_image_for_oci_and_docker_readers(loaded, image):
    # podman load takes either layout; docker load reads manifest.json, podman's docker-archive too.
    podman, _ = loaded
    with tarfile.open(image) as archive:
        index = json.load(archive.extractfile("index.json"))
        manifest = json.load(archive.extractfile("blobs/sha256/" + index["manifests"][0]["digest"].split(":")[1]))
        docker = json.load(archive.extractfile("manifest.json"))
    config_id = manifest["config"]["digest"].split(":")[1]
    assert docker[0]["Config"] == f"blobs/sha256/{config_id}"
    for transport in ("oci-archive", "docker-archive"):
        assert podman("pull", "--quiet", f"{transport}:{image}").strip() == config_id, transport


def test_image_runs_as_a_user_with_the_gateway_as_entry_point(loaded):
    podman, name = loaded
    config = json.loads(podman("image", "inspect", name))[0]["Config"]
    assert config["Entrypoint"] == ["/usr/bin/quarvel-gateway"] and config["Cmd"] == ["/etc/quarvel/plant.toml"]
    assert "9108/tcp" in config["ExposedPorts"]
    ids = podman("run", "--rm", "--network", "host", "--entrypoint", "/usr/bin/id", name).split()
    assert ids[0].startswith("uid=") and not ids[0].startswith("uid=0("), ids
    plan = podman("run", "--rm", "--network", "host", name, "--check", "/etc/quarvel/plant.toml")
    assert 'bridge "line1-clipx" (preset ClipX):' in plan


def test_container_bridges_a_simulated_plc_to_nats_and_stops_on_sigterm(loaded, nats, plc):
    podman, name = loaded
    log = assert_gateway_bridges(
        nats, plc, lambda path: podman.command("run", "--rm", "--network", "host",
                                               "--volume", f"{path.parent}:/etc/quarvel:ro", name),
        readable=True)
    assert any("[packaged] Bridge started successfully" in line for line in log)
