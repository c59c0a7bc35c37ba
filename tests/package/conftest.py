"""The package and the image on clean systems: a fresh minimal Debian root (an overlay on the
pristine root of tools/clean-root, so each run starts from the bootstrap) with the package put in
by apt-get, as an operator would; and podman set up the way it runs on these machines.
tools/check-package builds the package and the image and passes them in QUARVEL_DEB and
QUARVEL_IMAGE."""
from __future__ import annotations

import contextlib
import fcntl
import os
import struct
import subprocess
import tempfile
from pathlib import Path
from typing import Callable

import pytest

from testkit.gateway import GatewayProcess, plant_toml
from testkit.helpers import free_udp_port
from testkit.nats_server import NatsServer, free_tcp_port
from testkit.nats_subscriber import NatsSubscriber
from testkit.simplc_process import SimPlcProcess, pick_address

TOP = Path(__file__).resolve().parent.parent.parent
CHROOT_ENV = ["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive"]
T2O_SIZE = 8


def artefact(variable: str) -> Path:
    value = os.environ.get(variable)
    if not value:
        pytest.skip(f"{variable} is not set: tools/check-package builds the package and runs these tests")
    return Path(value)


def run(args: list[str], *, timeout: float = 600, check: bool = True) -> subprocess.CompletedProcess:
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} exited {result.returncode}:\n{result.stdout}\n{result.stderr}")
    return result


class CleanRoot:
    """A fresh minimal Debian root: commands run in it with chroot, its files read from here."""

    def __init__(self, path: Path):
        self.path = path

    def command(self, *args: str) -> list[str]:
        return [*CHROOT_ENV, "chroot", str(self.path), *args]

    def run(self, *args: str, check: bool = True, timeout: float = 600) -> subprocess.CompletedProcess:
        return run(self.command(*args), check=check, timeout=timeout)

    def sh(self, script: str, check: bool = True) -> subprocess.CompletedProcess:
        return self.run("/bin/sh", "-ec", script, check=check)

    def file(self, path: str) -> Path:
        return self.path / path.lstrip("/")


@pytest.fixture(scope="session")
def deb() -> Path:
    return artefact("QUARVEL_DEB")


@pytest.fixture(scope="session")
def image() -> Path:
    return artefact("QUARVEL_IMAGE")


@pytest.fixture(scope="module")
def clean_root():
    """An overlay on the pristine bootstrap with /proc and /dev, gone at the end of the module."""
    pristine = run([str(TOP / "tools/clean-root")]).stdout.strip()
    with tempfile.TemporaryDirectory(prefix="quarvel-clean-") as tmp, contextlib.ExitStack() as mounts:
        upper, work, merged = (Path(tmp) / name for name in ("upper", "work", "merged"))
        for directory in (upper, work, merged):
            directory.mkdir()
        run(["mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir={pristine},upperdir={upper},workdir={work}", str(merged)])
        mounts.callback(run, ["umount", "-l", str(merged)])
        # The package lists and the packages apt-get downloads are kept between runs, beside the
        # pristine root, as a proxy would keep them; one run at a time uses them (tools/clean-root).
        lists, archives = (Path(pristine).parent / name for name in ("apt-lists", "apt-archives"))
        lock = mounts.enter_context(open(Path(pristine).parent / "apt-cache.lock", "w"))
        fcntl.flock(lock, fcntl.LOCK_EX)
        for source, target in (("/proc", "proc"), ("/dev", "dev"), (lists, "var/lib/apt/lists"),
                               (archives, "var/cache/apt/archives")):
            run(["mount", "--bind", str(source), str(merged / target)])
            mounts.callback(run, ["umount", "-l", str(merged / target)])
        yield CleanRoot(merged)


@pytest.fixture(scope="module")
def nats():
    with NatsServer() as server:
        yield server


@pytest.fixture
def plc():
    with SimPlcProcess(address=pick_address(), t2o_size=T2O_SIZE) as device:
        yield device


def assert_gateway_bridges(nats: NatsServer, plc: SimPlcProcess, command: Callable[[Path], list[str]], *,
                           directory: Path | None = None, readable: bool = False) -> list[str]:
    """Runs the gateway of `command` on a one-bridge plant: samples of the simulated PLC reach a
    subscriber and /metrics, SIGTERM gives the PLC its Forward Close and exit status 0. `readable`
    opens the plant's folder to every user (for a gateway that runs as another user). The log."""
    subject = "plant.packaged"
    metrics_port = free_tcp_port()
    bridge = {"name": "packaged", "plc_address": plc.address, "nats_subject": subject,
              "t2o_size": T2O_SIZE, "rpi": 10_000, "port": free_udp_port()}
    gateway = GatewayProcess(plant_toml(nats.url, [bridge], metrics_port=metrics_port), command=command,
                             directory=directory)
    if readable:
        gateway.config_path.parent.chmod(0o755)
        gateway.config_path.chmod(0o644)
    with NatsSubscriber(nats.url, subject) as subscriber, gateway:
        payloads = subscriber.collect(50, timeout=90)
        assert {len(p) for p in payloads} == {T2O_SIZE + 2}  # sequence count, then the data
        sequences = [struct.unpack_from("<H", p)[0] for p in payloads]
        assert sequences == [(sequences[0] + i) & 0xFFFF for i in range(50)]
        gateway.wait_metric("quarvel_samples_published_total", "packaged", lambda v: v >= 50, timeout=60)
        mark = plc.mark()
        assert gateway.stop(timeout=30) == 0, "\n".join(gateway.log())
        plc.wait_event("forward_close", lambda e: e["result"]["general"] == 0, since=mark, timeout=15)
        gateway.wait_log(r"\[packaged\] Bridge stopped")
        return gateway.log()
