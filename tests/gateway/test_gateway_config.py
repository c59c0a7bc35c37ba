"""The plant file is refused as a whole before anything starts, one line per problem, and
--check shows every effective setting with the NATS password hidden."""
from __future__ import annotations

import re
import resource

import pytest

from plant_parts import unreadable_files
from testkit.gateway import plant_toml, run_gateway

GOOD = {"name": "line1", "plc_address": "127.0.0.5", "nats_subject": "plant.line1"}

# (case, text to put in the file, bridge named in the line, key named in the line)
BAD = [
    ("unknown bridge key", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "rpl": 10}]), "line1", "rpl"),
    ("duplicate name", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "port": 3000}, {**GOOD, "port": 3001}]),
     "line1", "name"),
    ("duplicate port", plant_toml("nats://127.0.0.1:4222", [GOOD, {**GOOD, "name": "line2"}]), "line2", "port"),
    ("string for an integer", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "rpi": "10ms"}]), "line1", "rpi"),
    ("float for an integer", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "t2o_size": 8.0}]), "line1", "t2o_size"),
    ("integer for a boolean", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "use_binary_format": 1}]),
     "line1", "use_binary_format"),
    ("rpi zero", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "rpi": 0}]), "line1", "rpi"),
    ("port zero", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "port": 0}]), "line1", "port"),
    ("port too large", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "port": 65536}]), "line1", "port"),
    ("t2o_size over 509", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "t2o_size": 510}]), "line1", "t2o_size"),
    ("multiplier over 7", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "connection_timeout_multiplier": 8}]),
     "line1", "connection_timeout_multiplier"),
    ("assembly over 255", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "t2o_assembly": 256}]),
     "line1", "t2o_assembly"),
    ("wildcard subject", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "nats_subject": "plant.*"}]),
     "line1", "nats_subject"),
    ("subject with a blank", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "nats_subject": "plant line"}]),
     "line1", "nats_subject"),
    ("empty subject token", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "nats_subject": "plant..x"}]),
     "line1", "nats_subject"),
    ("address out of range", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "plc_address": "192.168.1.300"}]),
     "line1", "plc_address"),
    ("address with a blank", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "plc_address": "plc 1"}]),
     "line1", "plc_address"),
    ("unknown preset", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "preset": "S7"}]), "line1", "preset"),
    ("bad name", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "name": "line 1"}]), "#1", "name"),
    ("missing subject", plant_toml("nats://127.0.0.1:4222", [{"name": "line1", "plc_address": "127.0.0.5"}]),
     "line1", "nats_subject"),
    ("bad default", plant_toml("nats://127.0.0.1:4222", [GOOD], defaults={"rpi": -1}), "[defaults]", "rpi"),
    ("unknown default", plant_toml("nats://127.0.0.1:4222", [GOOD], defaults={"colour": "red"}),
     "[defaults]", "colour"),
    ("bad log level", plant_toml("nats://127.0.0.1:4222", [GOOD], log_level="loud"), "[log]", "level"),
    ("bad metrics address", plant_toml("nats://127.0.0.1:4222", [GOOD]) + '[metrics]\nlisten = "9108"\n',
     "[metrics]", "listen"),
    ("missing nats url", plant_toml("nats://x", [GOOD]).replace('url = "nats://x"', ""), "[nats]", "url"),
    ("unknown table", plant_toml("nats://127.0.0.1:4222", [GOOD]) + "[plant]\nsite = 1\n", "file", "plant"),
]


@pytest.mark.parametrize("text, bridge, key", [case[1:] for case in BAD], ids=[case[0] for case in BAD])
def test_bad_config_exits_2_naming_bridge_and_key(tmp_path, text, bridge, key):
    path = tmp_path / "plant.toml"
    path.write_text(text)
    result = run_gateway([str(path)])
    assert result.returncode == 2, result.stderr
    lines = result.stderr.splitlines()
    assert any(bridge in line and f'key "{key}"' in line for line in lines), result.stderr
    assert not any("Starting" in line or "[INFO]" in line for line in lines), "something started"


def test_every_problem_gets_its_own_line(tmp_path):
    path = tmp_path / "plant.toml"
    path.write_text(plant_toml("nats://127.0.0.1:4222", [{**GOOD, "rpi": 0, "port": 0, "extra": 1}]))
    result = run_gateway(["--check", str(path)])
    assert result.returncode == 2
    keys = sorted(re.findall(r'key "(\w+)"', result.stderr))
    assert keys == ["extra", "port", "rpi"], result.stderr


@pytest.mark.parametrize("url, shown", [
    ("nats://alice:s3cr@t@127.0.0.1:4222", "nats://alice:***@127.0.0.1:4222"),
    ("nats://tok3n@127.0.0.1:4222", "nats://***@127.0.0.1:4222"),
    ("nats://a:pw1@h1:4222,nats://h2:4222,nats://b:pw2@h3:4222",
     "nats://a:***@h1:4222,nats://h2:4222,nats://b:***@h3:4222"),
    ("nats://127.0.0.1:4222", "nats://127.0.0.1:4222"),
])
def test_check_prints_every_effective_setting_with_password_masked(tmp_path, url, shown):
    path = tmp_path / "plant.toml"
    path.write_text(plant_toml(url, [{**GOOD, "preset": "ClipX", "t2o_assembly": 7},
                                     {**GOOD, "name": "line2", "plc_address": "plc-2.plant", "port": 2300}],
                               defaults={"rpi": 10000}))
    result = run_gateway(["--check", str(path)])
    assert result.returncode == 0, result.stderr
    out = result.stdout
    for secret in ("s3cr", "t@127", "tok3n", "pw1", "pw2"):
        assert secret not in out
    assert f"nats_url = {shown}" in out and f"nats url: {shown}" in out
    # the preset, overridden by an explicit assembly; [defaults]; the constructor's defaults
    for setting in ("config_assembly = 1", "o2t_assembly = 101", "t2o_assembly = 7", "rpi = 10000",
                    "port = 2222", "t2o_size = 0", "use_binary_format = true",
                    "connection_timeout_multiplier = 5", "plc_address = 127.0.0.5",
                    "plc_address = plc-2.plant", "port = 2300"):
        assert f"  {setting}\n" in out, out


UNREADABLE = unreadable_files(plant_toml("nats://127.0.0.1:4222", [GOOD]))


@pytest.mark.parametrize("mode", [["--check"], []], ids=["check", "start"])
@pytest.mark.parametrize("content, refusal", [case[1:] for case in UNREADABLE], ids=[case[0] for case in UNREADABLE])
def test_file_no_parser_can_take_is_refused_in_one_line(tmp_path, mode, content, refusal):
    path = tmp_path / "plant.toml"
    path.write_bytes(content)
    result = run_gateway([*mode, str(path)])
    assert result.returncode == 2, result.stderr
    [line] = result.stderr.splitlines()
    assert line.startswith(f"{path}: file: ") and refusal in line, line


def _bridges(count: int) -> list[dict]:
    return [{**GOOD, "name": f"b{i}", "port": 3000 + i} for i in range(count)]


_HARD = resource.getrlimit(resource.RLIMIT_NOFILE)[1]


# (case, bridges, (soft, hard) descriptor limit at start, mode, exit status)
LIMITS = [
    ("more than the limit holds", 40, (150, 150), ["--check"], 2),
    ("more than the limit holds, at start", 40, (150, 150), [], 2),
    ("few enough for the limit", 2, (150, 150), ["--check"], 0),
    ("soft limit raised to the hard one", 40, (150, _HARD), ["--check"], 0),
]


@pytest.mark.parametrize("bridges, nofile, mode, status", [case[1:] for case in LIMITS], ids=[case[0] for case in LIMITS])
def test_plant_that_cannot_fit_the_descriptor_limit_is_refused(tmp_path, bridges, nofile, mode, status):
    if nofile[1] == _HARD and _HARD < 1024:
        pytest.skip(f"hard descriptor limit {_HARD}: too low to raise the soft one for 40 bridges")
    path = tmp_path / "plant.toml"
    path.write_text(plant_toml("nats://127.0.0.1:4222", _bridges(bridges), metrics_port=9108))
    result = run_gateway([*mode, str(path)], nofile=nofile, timeout=30)
    assert result.returncode == status, result.stderr
    if status == 2:
        [line] = result.stderr.splitlines()
        assert re.fullmatch(rf"{re.escape(str(path))}: file: {bridges} bridges need \d+ file descriptors, "
                            rf"more than the limit of {nofile[0]} .*", line), line
