"""What Python sees of quarvel: module attributes, the Quarvel class, its arguments and text form."""
import inspect
import re

import pytest

import quarvel
from quarvel import Quarvel

REQUIRED = ("10.0.0.5", "nats://127.0.0.1:4222", "plc.data")


def settings_line(text):
    lines = [line for line in text.splitlines() if "Quarvel created - PLC: " in line]
    assert len(lines) == 1, text
    return lines[0]


def test_module_attributes():
    assert quarvel.__doc__ == "Quarvel - Bridge between EtherNet/IP and NATS"
    assert quarvel.__version__ == "1.3.2"
    assert isinstance(quarvel.__author__, str) and quarvel.__author__
    assert Quarvel.__module__ == "quarvel"
    assert Quarvel.__doc__ is None
    public = {name for name in dir(Quarvel) if not name.startswith("_")}
    assert public == {"start", "stop", "is_running", "get_published_count", "get_received_count",
                      "get_reconnect_count", "configure_nats", "configure_connection", "health",
                      "configure_values", "configure_ledger"}


def test_new_object_is_stopped_with_zero_counters(capfd):
    bridge = Quarvel(*REQUIRED)
    assert bridge.is_running() is False
    assert (bridge.get_received_count(), bridge.get_published_count(), bridge.get_reconnect_count()) == (0, 0, 0)
    assert repr(bridge) == "<Quarvel running=False received=0 published=0 reconnects=0>"
    assert bridge.health() == {"plc": "stopped", "nats": "none", "outbox_waiting": 0, "client_buffered": 0,
                               "refused": 0, "unacknowledged": 0, "ack_wait": 0.0, "values_sent": 0,
                               "values_suppressed": 0, "values_missing": 0, "values_failed": 0,
                               "values_registry_failed": 0, "samples_missed": 0, "sequence_repeats": 0,
                               "sequence_discontinuities": 0, "t2o_api_us": 0, "o2t_api_us": 0,
                               "packet_interval_ratio": {
                                   "buckets": [(0.25, 0), (0.5, 0), (0.9, 0), (1.1, 0), (1.5, 0), (2.0, 0),
                                               (3.0, 0), (5.0, 0), (10.0, 0), (float("inf"), 0)],
                                   "sum": 0.0, "count": 0},
                               "ledger_sent": 0, "ledger_failed": 0}
    err = capfd.readouterr().err
    assert err.count("\n") == 1 and err.startswith("[INFO] Quarvel created - PLC: ")


def test_defaults_are_logged_in_decimal(capfd):
    Quarvel(*REQUIRED)
    assert settings_line(capfd.readouterr().err) == (
        "[INFO] Quarvel created - PLC: 10.0.0.5 NATS: nats://127.0.0.1:4222 Subject: plc.data Format: Binary "
        "Assemblies: config=4 o2t=2 t2o=1 t2oSize=0 rpi=2000 port=2222 timeoutMultiplier=5")


def test_every_argument_by_keyword_in_any_order(capfd):
    Quarvel(connection_timeout_multiplier=7, port=2223, rpi=10000, t2o_size=32, t2o_assembly=100,
            o2t_assembly=101, config_assembly=1, use_binary_format=False, nats_subject="s",
            nats_url="nats://h:4222", plc_address="192.168.0.9")
    assert settings_line(capfd.readouterr().err).endswith(
        "PLC: 192.168.0.9 NATS: nats://h:4222 Subject: s Format: JSON "
        "Assemblies: config=1 o2t=101 t2o=100 t2oSize=32 rpi=10000 port=2223 timeoutMultiplier=7")


def test_empty_texts_and_bytes_are_accepted(capfd):
    Quarvel(b"10.0.0.7", bytearray(b"nats://x:1"), "")
    line = settings_line(capfd.readouterr().err)
    assert "PLC: 10.0.0.7 NATS: nats://x:1 Subject:  Format: Binary" in line
    Quarvel("", "", "")
    assert "PLC:  NATS:  Subject:  Format:" in settings_line(capfd.readouterr().err)


def test_control_bytes_in_the_texts_cannot_write_a_line_of_their_own(capfd):
    Quarvel("10.0.0.5\n[ERROR] a", "nats://u\r\n[ERROR] b:pw@h:4222", "plc.data\r\n[ERROR] c\x00\x7f")
    err = capfd.readouterr().err
    assert err.count("\n") == 1, err
    assert settings_line(err).startswith(
        "[INFO] Quarvel created - PLC: 10.0.0.5\\x0a[ERROR] a NATS: nats://u\\x0d\\x0a[ERROR] b:***@h:4222 "
        "Subject: plc.data\\x0d\\x0a[ERROR] c\\x00\\x7f Format: Binary ")


# (url, as the log shows it, pieces of the secrets that must not show anywhere)
MASKED_URLS = [
    ("nats://alice:s3cret@10.1.1.1:4222", "nats://alice:***@10.1.1.1:4222", ["s3cret"]),
    ("nats://t0ken@10.1.1.1:4222", "nats://***@10.1.1.1:4222", ["t0ken"]),
    ("nats://a:p@ss@h1:4222,nats://tok@h2:4222/x", "nats://a:***@h1:4222,nats://***@h2:4222/x", ["p@ss", "tok@"]),
    ("tls://user:pw@host", "tls://user:***@host", ["pw@"]),
    ("nats://host:4222", "nats://host:4222", []),
    ("nats://alice:Zq/9x@h:4222", "nats://alice:***@h:4222", ["Zq", "9x"]),
    ("nats://alice:Zq?9x@h:4222", "nats://alice:***@h:4222", ["Zq", "9x"]),
    ("nats://alice:Zq#9x@h:4222", "nats://alice:***@h:4222", ["Zq", "9x"]),
    ("nats://alice:Zq,9x@h:4222", "nats://alice:***@h:4222", ["Zq", "9x"]),
    ("nats://alice:Zq%2F9x@h:4222", "nats://alice:***@h:4222", ["Zq", "9x"]),
    ("nats://alice:Zq:9x@h:4222", "nats://alice:***@h:4222", ["Zq", "9x"]),
    ("nats://Zq/?#,%2F@9x@h:4222", "nats://***@h:4222", ["Zq", "9x"]),
    ("nats://al/ice:Zq/?#,@9x:1@h:4222", "nats://al/ice:***@h:4222", ["Zq", "9x"]),
    ("nats://a:Zq,9x@h1:4222, nats://Kw@7y@h2:4222", "nats://a:***@h1:4222, nats://***@h2:4222",
     ["Zq", "9x", "Kw", "7y"]),
]


@pytest.mark.parametrize("url, shown, secrets", MASKED_URLS)
def test_credentials_in_the_url_are_masked(capfd, url, shown, secrets):
    Quarvel("10.0.0.5", url, "plc.data")
    line = settings_line(capfd.readouterr().err)
    assert f" NATS: {shown} Subject: " in line
    for secret in secrets:
        assert secret not in line


class Derived(Quarvel):
    pass


class DerivedWithInit(Quarvel):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)


@pytest.mark.parametrize("url, shown, secrets", MASKED_URLS)
@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
@pytest.mark.parametrize("cls", [Quarvel, Derived, DerivedWithInit], ids=lambda cls: cls.__name__)
def test_credentials_stay_out_of_the_constructor_type_error(url, shown, secrets, by_keyword, cls):
    arguments = {"nats_url": url} if by_keyword else {}
    positional = ("10.0.0.5",) if by_keyword else ("10.0.0.5", url)
    with pytest.raises(TypeError, match="incompatible constructor arguments") as raised:
        cls(*positional, nats_subject="plc.data", port="not a number", **arguments)
    text = str(raised.value)
    assert repr(shown) in text  # the arguments are still listed, the URL masked
    assert "'not a number'" in text
    for secret in secrets:
        assert secret not in text


# (arguments, what the TypeError lists, what it must not show): only the URL is masked, and a text
# that cannot be encoded is listed in pybind11's own message like any other refused value.
LISTED_ARGUMENTS = [
    (dict(plc_address="user@plc"), "'user@plc'", "***"),
    (dict(nats_subject="plc.\udc80"), "'plc.\\udc80'", None),
    (dict(nats_url="nats://alice:s3cret@h\udc80:4222"), "'nats://alice:***@h\\udc80:4222'", "s3cret"),
    (dict(nats_url=bytearray(b"nats://alice:s3cret@h:4222")), "bytearray(b'nats://alice:***@h:4222')", "s3cret"),
]


@pytest.mark.parametrize("arguments, listed, hidden", LISTED_ARGUMENTS)
def test_constructor_type_error_lists_the_other_arguments_as_given(arguments, listed, hidden):
    kwargs = dict(zip(("plc_address", "nats_url", "nats_subject"), REQUIRED), port="not a number")
    with pytest.raises(TypeError, match="incompatible constructor arguments") as raised:
        Quarvel(**(kwargs | arguments))
    text = str(raised.value)
    assert listed in text and "'not a number'" in text
    if hidden:
        assert hidden not in text


# (argument, value, accepted)
CONVERSIONS = [
    ("port", 65535, True), ("port", 65536, False), ("port", -1, False),
    ("config_assembly", 255, True), ("config_assembly", 256, False),
    ("rpi", 4294967295, True), ("rpi", 4294967296, False), ("rpi", 2000.0, False),
    ("t2o_size", 65535, True), ("t2o_size", 65536, False),
    ("connection_timeout_multiplier", 8, True), ("connection_timeout_multiplier", 255, True),
    ("use_binary_format", 0, True), ("use_binary_format", None, True), ("use_binary_format", 2.5, True),
    ("use_binary_format", "yes", False),
    ("t2o_assembly", True, True),
    ("plc_address", None, False), ("nats_subject", 5, False),
]


@pytest.mark.parametrize("name, value, accepted", CONVERSIONS)
def test_argument_conversion(name, value, accepted):
    kwargs = dict(zip(("plc_address", "nats_url", "nats_subject"), REQUIRED))
    kwargs[name] = value
    if accepted:
        Quarvel(**kwargs)
    else:
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            Quarvel(**kwargs)


@pytest.mark.parametrize("value, fmt", [(0, "JSON"), (None, "JSON"), (1, "Binary"), (True, "Binary")])
def test_boolean_argument_selects_the_format(capfd, value, fmt):
    Quarvel(*REQUIRED, use_binary_format=value)
    assert f" Format: {fmt} " in settings_line(capfd.readouterr().err)


def test_true_counts_as_one_for_integers(capfd):
    Quarvel(*REQUIRED, t2o_assembly=True, config_assembly=False)
    assert " config=0 o2t=2 t2o=1 " in settings_line(capfd.readouterr().err)


def test_refused_arguments_create_nothing_and_log_nothing(capfd):
    for args, kwargs in [((), {}), (REQUIRED[:2], {}), (REQUIRED, {"colour": "red"}),
                         (REQUIRED + (True, 4, 2, 1, 0, 2000, 2222, 5, 9), {})]:
        with pytest.raises(TypeError):
            Quarvel(*args, **kwargs)
    assert "Quarvel created" not in capfd.readouterr().err


def test_no_instance_dictionary():
    bridge = Quarvel(*REQUIRED)
    with pytest.raises(AttributeError):
        bridge.colour = "red"
    assert not hasattr(bridge, "__dict__")


def test_subclassing_is_allowed():
    class Mine(Quarvel):
        pass
    assert Mine(*REQUIRED).is_running() is False


def test_destroying_a_never_started_object_logs_nothing(capfd):
    bridge = Quarvel(*REQUIRED)
    capfd.readouterr()
    del bridge
    import gc
    gc.collect()
    assert capfd.readouterr().err == ""


INT_HINT = "typing.SupportsInt | typing.SupportsIndex"


def test_constructor_docstring_and_signature():
    doc = Quarvel.__init__.__doc__
    signature, _, text = doc.partition("\n")
    assert signature == (
        "__init__(self: quarvel.Quarvel, plc_address: str, nats_url: str, nats_subject: str, "
        f"use_binary_format: bool = True, config_assembly: {INT_HINT} = 4, o2t_assembly: {INT_HINT} = 2, "
        f"t2o_assembly: {INT_HINT} = 1, t2o_size: {INT_HINT} = 0, rpi: {INT_HINT} = 2000, "
        f"port: {INT_HINT} = 2222, connection_timeout_multiplier: {INT_HINT} = 5) -> None")
    lines = text.split("\n")
    assert lines[:3] == ["", "Bridge constructor", ""] or lines[:2] == ["Bridge constructor", ""]
    body = [line for line in lines if line]
    assert body[0] == "Bridge constructor" and body[1] == "Args:"
    assert re.fullmatch(r"    plc_address \(str\): PLC IP address \(e\.g\. '\d+\.\d+\.\d+\.\d+'\)", body[2])
    assert re.fullmatch(r"    nats_url \(str\): NATS server URL \(e\.g\. 'nats://[^':]+:4222'\)", body[3])
    assert body[4:] == [
        "    nats_subject (str): NATS subject/topic (e.g. 'plc.data')",
        "    use_binary_format (bool): True for binary, False for JSON (default: True)",
        "    config_assembly (int): Configuration assembly instance (default: 4)",
        "    o2t_assembly (int): O2T data assembly instance (default: 2)",
        "    t2o_assembly (int): T2O data assembly instance (default: 1)",
        "    t2o_size (int): T2O connection size in bytes (default: 0)",
        "    rpi (int): Requested Packet Interval in microseconds, applied to both O2T and T2O (default: 2000)",
        "    port (int): Local UDP port for receiving implicit I/O data (default: 2222). "
        "Use different ports for parallel bridges",
        "    connection_timeout_multiplier (int): CIP connection timeout multiplier (0-7). "
        "Timeout = (4 << value) x RPI (default: 5)",
    ]
    # pybind11 ends every generated docstring with one line break; ours adds none.
    assert doc.endswith("(default: 5)\n") and not doc.endswith("\n\n")


@pytest.mark.parametrize("method, result, lines", [
    ("is_running", "bool", ["Check if the bridge is running", "", "Returns:", "    bool: True if active, False if stopped"]),
    ("get_published_count", "int", ["Get the number of messages published to NATS", "", "Returns:",
                                    "    int: Count of sent messages"]),
    ("get_received_count", "int", ["Get the number of messages received from the PLC", "", "Returns:",
                                   "    int: Count of received messages"]),
    ("get_reconnect_count", "int", ["Get the number of automatic reconnections", "", "Returns:",
                                    "    int: Count of reconnections"]),
    ("start", "bool", ["Start the bridge: connect to NATS, open EIP connection and start the thread", "",
                       "Returns:", "    bool: True if started successfully, False on error"]),
    ("stop", "None", ["Stop the bridge: close EIP connection, disconnect from NATS and stop the thread"]),
])
def test_method_docstrings_and_signatures(method, result, lines):
    doc = getattr(Quarvel, method).__doc__
    first, _, rest = doc.partition("\n")
    assert first == f"{method}(self: quarvel.Quarvel) -> {result}"
    assert rest.lstrip("\n").removesuffix("\n").split("\n") == lines


def test_methods_take_no_arguments():
    bridge = Quarvel(*REQUIRED)
    for method in ("is_running", "get_published_count", "get_received_count", "get_reconnect_count"):
        with pytest.raises(TypeError):
            getattr(bridge, method)(1)


def test_module_is_built_once_per_interpreter():
    import importlib
    import sys
    first = sys.modules.pop("quarvel")
    try:
        again = importlib.import_module("quarvel")
        assert again is first or again.Quarvel is first.Quarvel
    finally:
        sys.modules["quarvel"] = first
