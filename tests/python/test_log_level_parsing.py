"""QUARVEL_LOG_LEVEL chooses the log threshold once, at import; an invalid value keeps info and
says so in one warning line."""
import pytest

from testkit.python_child import run_python

# One line at each of the levels 3, 2 and 1, none of which needs a network.
SNIPPET = """
import quarvel
bridge = quarvel.Quarvel("10.0.0.5", "nats://127.0.0.1:1", "plant.line1", rpi=0)
bridge.stop()
bridge.start()
"""
INFO_LINE = "[INFO] Quarvel created - PLC: 10.0.0.5 NATS: nats://127.0.0.1:1 Subject: plant.line1 *"
WARNING_LINE = "[WARNING] Bridge is already stopped"
ERROR_LINES = ["[ERROR] Invalid rpi: 0 (accepted: 1-4294967295 microseconds)", "[ERROR] Failed to initialize EIP"]
ACCEPTED = "(accepted: 1-4 or error, warning, info, debug), using info"


def log_lines(env_value):
    result = run_python(SNIPPET, env={"QUARVEL_LOG_LEVEL": env_value})
    assert result.returncode == 0, result.stderr
    return [line for line in result.stderr.splitlines() if line.startswith("[")]


def shown(levels):
    lines = []
    if 3 in levels:
        lines += [INFO_LINE]
    if 2 in levels:
        lines += [WARNING_LINE]
    if 3 in levels:
        lines += ["[INFO] Starting Quarvel..."]
    if 1 in levels:
        lines += ERROR_LINES
    return lines


def matches(lines, expected):
    return len(lines) == len(expected) and all(
        line == want or (want.endswith("*") and line.startswith(want[:-1])) for line, want in zip(lines, expected))


@pytest.mark.parametrize("value, levels", [
    (None, {1, 2, 3}),
    ("1", {1}), ("2", {1, 2}), ("3", {1, 2, 3}), ("4", {1, 2, 3}),
    ("error", {1}), ("WARNING", {1, 2}), ("Info", {1, 2, 3}), ("dEbUg", {1, 2, 3}),
])
def test_level_from_the_environment(value, levels):
    lines = log_lines(value)
    assert matches(lines, shown(levels)), "\n".join(lines)


@pytest.mark.parametrize("value, printed", [
    ("verbose", "verbose"), ("", ""), ("0", "0"), ("5", "5"), (" debug", " debug"), ("de\x1bbug", "de\\x1bbug"),
])
def test_invalid_level_warns_once_and_keeps_info(value, printed):
    lines = log_lines(value)
    expected = [f'[WARNING] Invalid QUARVEL_LOG_LEVEL: "{printed}" {ACCEPTED}'] + shown({1, 2, 3})
    assert matches(lines, expected), "\n".join(lines)


def test_level_is_read_once_at_import():
    code = ("import os, quarvel\n"
            "os.environ['QUARVEL_LOG_LEVEL'] = 'debug'\n"
            "quarvel.Quarvel('10.0.0.5', 'nats://127.0.0.1:1', 'plant.line1').stop()\n")
    result = run_python(code, env={"QUARVEL_LOG_LEVEL": "error"})
    assert result.returncode == 0, result.stderr
    assert [line for line in result.stderr.splitlines() if line.startswith("[")] == []
