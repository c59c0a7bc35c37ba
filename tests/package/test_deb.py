"""The Debian package on a fresh minimal Debian root: apt-get install of the .deb, the module,
the shipped plant and unit, a gateway that bridges a simulated PLC to NATS, then upgrade and
purge. The tests run in this order on one root."""
from __future__ import annotations

import shutil

from conftest import TOP, assert_gateway_bridges, run

PLANT = "/etc/quarvel/plant.toml"
UNIT = "/usr/lib/systemd/system/quarvel-gateway.service"


def test_apt_get_installs_the_package_with_its_dependencies(clean_root, deb):
    assert clean_root.run("python3", "--version", check=False).returncode != 0  # really a fresh root
    shutil.copy(deb, clean_root.file("/root") / deb.name)
    clean_root.sh(f"cd /root && apt-get update -qq && apt-get install -y -qq ./{deb.name}")
    status = clean_root.run("dpkg-query", "-W", "-f=${db:Status-Status} ${Conffiles}", "quarvel").stdout
    assert status.startswith("installed ")
    assert PLANT in status  # a conffile: dpkg keeps the operator's edits
    where = clean_root.run("python3", "-c", "import quarvel, quarvel.devices, quarvel_gateway; "
                           "print(quarvel.__file__); print(quarvel_gateway.__file__)").stdout.split()
    assert all(path.startswith("/usr/lib/python3/dist-packages/") for path in where), where
    assert clean_root.file("/usr/lib/python3/dist-packages/quarvel-stubs/__init__.pyi").is_file()


def test_shipped_plant_passes_the_check(clean_root):
    plan = clean_root.run("quarvel-gateway", "--check", PLANT).stdout
    assert 'bridge "line1-clipx" (preset ClipX):' in plan
    refused = clean_root.run("quarvel-gateway", "--check", "/etc/quarvel/absent.toml", check=False)
    assert refused.returncode == 2 and "/etc/quarvel/absent.toml" in refused.stderr


def test_the_package_carries_the_operators_examples_and_commands(clean_root):
    examples = clean_root.file("/usr/share/doc/quarvel/examples")
    for name in ("plant.toml", "plant-store.toml", "quarvel-alerts.yml", "consume_binary.py", "consume_json.py",
                 "nats/edge.conf", "nats/central-1.conf", "nats/edge-stream.json", "nats/central-stream.json"):
        assert (examples / name).is_file(), name
    # its NKey command needs the crypto library the package depends on
    public = clean_root.run("quarvel-gateway", "nkey", "new", "/root/edge.nk").stdout.strip()
    assert public.startswith("U") and len(public) == 56
    assert clean_root.run("quarvel-gateway", "nkey", "public", "/root/edge.nk").stdout.strip() == public
    for command in ("status", "probe", "tail"):
        assert clean_root.run("quarvel-gateway", command, "--help").returncode == 0


def test_installed_unit_verifies_and_runs_the_installed_command(clean_root):
    unit = clean_root.file(UNIT).read_text()
    assert "ExecStart=/usr/bin/quarvel-gateway --origin /etc/quarvel/plant.toml %d/plant.toml" in unit
    assert "LoadCredential=plant.toml:/etc/quarvel/plant.toml" in unit
    assert clean_root.file(PLANT).stat().st_mode & 0o777 == 0o600  # the service reads a copy
    assert "/usr/local" not in unit
    verified = run(["systemd-analyze", "verify", f"--root={clean_root.path}", UNIT], check=False)
    assert verified.returncode == 0 and verified.stderr.strip() == "", verified.stderr


def test_installed_gateway_bridges_a_simulated_plc_to_nats(clean_root, nats, plc):
    log = assert_gateway_bridges(
        nats, plc, lambda path: clean_root.command("quarvel-gateway", "/" + str(path.relative_to(clean_root.path))),
        directory=clean_root.file("/tmp"))
    assert any("[packaged] Bridge started successfully" in line for line in log)


def test_upgrade_keeps_the_plant_and_purge_removes_everything(clean_root, deb):
    edited = clean_root.file(PLANT).read_text().replace("line1-clipx", "press-7")
    clean_root.file(PLANT).write_text(edited)
    clean_root.sh(f"cd /root && apt-get install -y -qq --reinstall ./{deb.name}")
    assert clean_root.file(PLANT).read_text() == edited
    owned = clean_root.run("dpkg-query", "-L", "quarvel").stdout.split("\n")
    files = [path for path in owned if path and not clean_root.file(path).is_dir()]
    assert PLANT in files and "/usr/bin/quarvel-gateway" in files
    clean_root.run("apt-get", "purge", "-y", "-qq", "quarvel")
    left = [path for path in files if clean_root.file(path).exists()]
    assert left == []
    assert not clean_root.file("/etc/quarvel").exists()
    assert clean_root.run("python3", "-c", "import quarvel", check=False).returncode != 0
