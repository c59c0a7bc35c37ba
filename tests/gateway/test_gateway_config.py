"""The plant file is refused as a whole before anything starts, one line per problem, and
--check shows every effective setting with the NATS password hidden."""
from __future__ import annotations

import json
import re
import resource
import tomllib

import pytest

from plant_parts import unreadable_files
from quarvel_gateway import config
from testkit.credential_urls import credential_urls
from testkit.gateway import GatewayProcess, plant_toml, run_gateway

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
    ("port too large", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "port": 65536}]), "line1", "port"),
    ("assembly over 255", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "t2o_assembly": 256}]),
     "line1", "t2o_assembly"),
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
    ("metrics host with a blank", plant_toml("nats://127.0.0.1:4222", [GOOD]) + '[metrics]\nlisten = "a b:9108"\n',
     "[metrics]", "listen"),
    ("metrics port out of range", plant_toml("nats://127.0.0.1:4222", [GOOD]) + '[metrics]\nlisten = "[::1]:65536"\n',
     "[metrics]", "listen"),
    ("empty subject", plant_toml("nats://127.0.0.1:4222", [{**GOOD, "nats_subject": ""}]), "line1", "nats_subject"),
    ("empty nats url", plant_toml(" ", [GOOD]), "[nats]", "url"),
    ("missing nats url", plant_toml("nats://x", [GOOD]).replace('url = "nats://x"', ""), "[nats]", "url"),
    ("unknown table", plant_toml("nats://127.0.0.1:4222", [GOOD]) + "[plant]\nsite = 1\n", "file", "plant"),
    ("multicast beside a point-to-point bridge on its port",
     plant_toml("nats://127.0.0.1:4222", [GOOD, {**GOOD, "name": "line2", "t2o": "multicast"}]), "line2", "port"),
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


SUBJECT_FORM = ("tokens separated by '.', none empty, '*' or '>', without blanks or control characters, "
                "at most 4000 bytes")

# What start() refuses, refused by the module's own check with its own words: (case, nats_url,
# bridge keys, the line after "<file>: ").
MODULE_REFUSED = [
    ("url port beyond 65535", "nats://127.0.0.1:99999", {},
     '[nats]: key "url": Invalid nats_url: "nats://127.0.0.1:99999" (accepted: URLs whose ports are 1-65535)'),
    ("url port refused, password masked", "nats://alice:Zq,9x@127.0.0.1:4222, nats://127.0.0.2:0", {},
     '[nats]: key "url": Invalid nats_url: "nats://alice:***@127.0.0.1:4222, nats://127.0.0.2:0" '
     "(accepted: URLs whose ports are 1-65535)"),
    ("subject with a control character", "nats://127.0.0.1:4222", {"nats_subject": "plant\x01line1"},
     f'bridge "line1": key "nats_subject": Invalid nats_subject: "plant\\x01line1" (accepted: {SUBJECT_FORM})'),
    ("subject over 4000 bytes", "nats://127.0.0.1:4222", {"nats_subject": "s" * 4001},
     f'bridge "line1": key "nats_subject": Invalid nats_subject: "{"s" * 4001}" (accepted: {SUBJECT_FORM})'),
    ("subject with a blank", "nats://127.0.0.1:4222", {"nats_subject": "plant line"},
     f'bridge "line1": key "nats_subject": Invalid nats_subject: "plant line" (accepted: {SUBJECT_FORM})'),
    ("wildcard subject", "nats://127.0.0.1:4222", {"nats_subject": "plant.*"},
     f'bridge "line1": key "nats_subject": Invalid nats_subject: "plant.*" (accepted: {SUBJECT_FORM})'),
    ("t2o_size over 509", "nats://127.0.0.1:4222", {"t2o_size": 510},
     'bridge "line1": key "t2o_size": Invalid t2o_size: 510 (accepted: 0-509 data bytes)'),
    ("multiplier over 7", "nats://127.0.0.1:4222", {"connection_timeout_multiplier": 8},
     'bridge "line1": key "connection_timeout_multiplier": Invalid connection_timeout_multiplier: 8 (accepted: 0-7)'),
    ("rpi zero", "nats://127.0.0.1:4222", {"rpi": 0},
     'bridge "line1": key "rpi": Invalid rpi: 0 (accepted: 1-4294967295 microseconds)'),
    ("port zero", "nats://127.0.0.1:4222", {"port": 0}, 'bridge "line1": key "port": Invalid port: 0 (accepted: 1-65535)'),
    ("unknown t2o type", "nats://127.0.0.1:4222", {"t2o": "broadcast"},
     'bridge "line1": key "t2o": t2o must be "point-to-point" or "multicast", not "broadcast"'),
    ("interface without multicast", "nats://127.0.0.1:4222", {"interface": "eth1"},
     'bridge "line1": key "interface": interface is used by multicast T->O only (t2o = "multicast")'),
    ("empty interface", "nats://127.0.0.1:4222", {"t2o": "multicast", "interface": ""},
     'bridge "line1": key "interface": interface must name a network interface or its IPv4 address, not be empty'),
    ("ledger subject with a wildcard", "nats://127.0.0.1:4222", {"ledger_subject": "plant.>"},
     'bridge "line1": key "ledger_subject": subject plant.> is not one a message can be published on '
     "(tokens separated by '.', none empty, '*' or '>', no blanks)"),
    ("ledger on the data subject", "nats://127.0.0.1:4222", {"ledger_subject": "plant.line1"},
     'bridge "line1": key "ledger_subject": subject plant.line1 is the bridge\'s nats_subject: the ledger needs its own'),
]


@pytest.mark.parametrize("url, keys, line", [case[1:] for case in MODULE_REFUSED],
                         ids=[case[0] for case in MODULE_REFUSED])
def test_what_start_refuses_is_refused_in_the_modules_words(tmp_path, url, keys, line):
    path = tmp_path / "plant.toml"
    # A second bridge with the same URL: a refused URL is told once, not once per bridge.
    path.write_text(plant_toml(url, [{**GOOD, **keys}, {**GOOD, "name": "line2", "port": 2300}]))
    result = run_gateway(["--check", str(path)])
    assert result.returncode == 2, result.stderr
    assert result.stderr.splitlines() == [f"{path}: {line}"]


# Accepted as the module accepts them: (case, nats_url, bridge keys, [metrics] listen, line --check prints).
ACCEPTED = [
    ("seed list with blanks", "nats://127.0.0.1:4222, nats://127.0.0.2:4222", {}, None,
     "nats url: nats://127.0.0.1:4222, nats://127.0.0.2:4222"),
    ("wildcard characters inside subject tokens", "nats://127.0.0.1:4222", {"nats_subject": "plant.line*1>"}, None,
     "  nats_subject = plant.line*1>"),
    ("metrics on IPv6 loopback", "nats://127.0.0.1:4222", {}, "[::1]:9109", "metrics: [::1]:9109"),
    ("metrics on every address", "nats://127.0.0.1:4222", {}, ":9108", "metrics: :9108"),
    ("multicast on an interface", "nats://127.0.0.1:4222", {"t2o": "multicast", "interface": "eth1"}, None,
     "  interface = eth1"),
    ("metrics on a port the system picks", "nats://127.0.0.1:4222", {}, "127.0.0.1:0", "metrics: 127.0.0.1:0"),
    ("ledger turned off", "nats://127.0.0.1:4222", {"ledger_subject": ""}, None, '  ledger_subject = (none)'),
]


def test_multicast_bridges_share_their_port(tmp_path):
    path = tmp_path / "plant.toml"
    path.write_text(plant_toml("nats://127.0.0.1:4222", [
        {**GOOD, "t2o": "multicast"}, {**GOOD, "name": "line2", "plc_address": "127.0.0.6", "t2o": "multicast"}]))
    result = run_gateway(["--check", str(path)])
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("  t2o = multicast") == 2 and result.stdout.count("  port = 2222") == 2


@pytest.mark.parametrize("url, keys, listen, shown", [case[1:] for case in ACCEPTED], ids=[case[0] for case in ACCEPTED])
def test_check_accepts_what_the_bridge_and_endpoint_take(tmp_path, url, keys, listen, shown):
    path = tmp_path / "plant.toml"
    text = plant_toml(url, [{**GOOD, **keys}])
    path.write_text(text + (f'[metrics]\nlisten = "{listen}"\n' if listen else ""))
    result = run_gateway(["--check", str(path)])
    assert result.returncode == 0, result.stderr
    assert shown in result.stdout.splitlines(), result.stdout


@pytest.mark.parametrize("listen", ["[::1]:{port}", ":{port}"], ids=["IPv6 loopback", "every address"])
def test_endpoint_answers_on_every_listen_form_check_accepts(metrics_port, listen):
    text = plant_toml("nats://127.0.0.1:1", [GOOD]) + f'[metrics]\nlisten = "{listen.format(port=metrics_port)}"\n'
    with GatewayProcess(text) as gateway:
        assert "line1" in json.loads(gateway.wait_health(503))["bridges"]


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


MASKED = [row for row in credential_urls() if row.url]  # an empty URL is refused as missing


@pytest.mark.parametrize("row", MASKED, ids=[row.name for row in MASKED])
def test_no_secret_in_what_check_shows_or_refuses_for_any_url_form(row):
    # What --check prints for a usable file, and the refusal of the same list with a port no
    # server has, whose line shows the list.
    plan = config.parse(tomllib.loads(plant_toml(row.url, [GOOD])))
    shown = "\n".join(config.describe(plan)) + "\n"
    with pytest.raises(config.ConfigError) as refused:
        config.parse(tomllib.loads(plant_toml(row.url + ",nats://h9:0", [GOOD])))
    [refusal] = refused.value.problems
    assert f"nats url: {row.shown}\n" in shown and f"  nats_url = {row.shown}\n" in shown, shown
    assert f'"{row.shown},nats://h9:0"' in refusal, refusal
    for piece in row.secret_pieces:
        assert piece not in shown and piece not in refusal, piece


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
