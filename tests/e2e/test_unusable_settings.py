"""Settings that can never work make start() fail before any traffic: one error line naming the
argument, its value and the accepted form, then the failure line, and no socket opened anywhere."""
import json
import socket
import urllib.request

import pytest

from testkit.helpers import SUBJECT
from testkit.nats_server import NatsServer

SUBJECT_FORM = ("tokens separated by '.', none empty, '*' or '>', without blanks or control characters, "
                "at most 4000 bytes")
URL_FORM = "URLs whose ports are 1-65535"
ADDRESS_FORM = "a host name or IP address without control characters"
NATS, EIP = "Failed to initialize NATS", "Failed to initialize EIP"

# (case id, constructor arguments, the error line, the failure line). "{nats}" is the server's
# host:port, "{trap}" a listening port that a wrapped-around port (p + 65536) would reach.
ROWS = [
    ("subject-blank", dict(subject="plant line1"), 'Invalid nats_subject: "plant line1"', NATS),
    ("subject-tab", dict(subject="plant\tline1"), 'Invalid nats_subject: "plant\\x09line1"', NATS),
    ("subject-crlf", dict(subject="plant\r\nPUB evil 1"), 'Invalid nats_subject: "plant\\x0d\\x0aPUB evil 1"', NATS),
    ("subject-nul", dict(subject="plant\x00line1"), 'Invalid nats_subject: "plant\\x00line1"', NATS),
    ("subject-empty-inner", dict(subject="a..b"), 'Invalid nats_subject: "a..b"', NATS),
    ("subject-empty-last", dict(subject="a."), 'Invalid nats_subject: "a."', NATS),
    ("subject-empty-first", dict(subject=".a"), 'Invalid nats_subject: ".a"', NATS),
    ("subject-star", dict(subject="a.*.b"), 'Invalid nats_subject: "a.*.b"', NATS),
    ("subject-gt", dict(subject="a.>"), 'Invalid nats_subject: "a.>"', NATS),
    ("subject-too-long", dict(subject="s" * 4001), 'Invalid nats_subject: "' + "s" * 4001 + '"', NATS),
    ("url-port-wraps", dict(nats_url="nats://127.0.0.1:{trap}"), 'Invalid nats_url: "nats://127.0.0.1:{trap}"',
     NATS),
    ("url-port-zero-in-list", dict(nats_url="nats://{nats},nats://127.0.0.1:0"),
     'Invalid nats_url: "nats://{nats},nats://127.0.0.1:0"', NATS),
    ("url-port-masked", dict(nats_url="nats://alice:s3/cr,et@127.0.0.1:{trap}"),
     'Invalid nats_url: "nats://alice:***@127.0.0.1:{trap}"', NATS),
    ("address-nul", dict(plc_address="{plc}\x00junk"), 'Invalid plc_address: "{plc}\\x00junk"', EIP),
    ("address-newline", dict(plc_address="{plc}\n"), 'Invalid plc_address: "{plc}\\x0a"', EIP),
    ("t2o-size-510", dict(t2o_size=510), "Invalid t2o_size: 510 (accepted: 0-509 data bytes)", EIP),
    ("t2o-size-512", dict(t2o_size=512), "Invalid t2o_size: 512 (accepted: 0-509 data bytes)", EIP),
    ("t2o-size-max", dict(t2o_size=65535), "Invalid t2o_size: 65535 (accepted: 0-509 data bytes)", EIP),
    ("multiplier-8", dict(connection_timeout_multiplier=8),
     "Invalid connection_timeout_multiplier: 8 (accepted: 0-7)", EIP),
    ("multiplier-255", dict(connection_timeout_multiplier=255),
     "Invalid connection_timeout_multiplier: 255 (accepted: 0-7)", EIP),
    ("rpi-zero", dict(rpi=0), "Invalid rpi: 0 (accepted: 1-4294967295 microseconds)", EIP),
    ("port-zero", dict(port=0), "Invalid port: 0 (accepted: 1-65535)", EIP),
]
FORMS = {"nats_subject": SUBJECT_FORM, "nats_url": URL_FORM, "plc_address": ADDRESS_FORM}


@pytest.fixture(scope="module")
def watched_nats():
    """A nats-server whose monitoring port counts every client connection ever accepted."""
    with NatsServer(monitor=True) as server:
        yield server


def total_connections(server) -> int:
    with urllib.request.urlopen(f"http://127.0.0.1:{server.monitor_port}/varz", timeout=10) as reply:
        return json.load(reply)["total_connections"]


@pytest.fixture
def trap():
    """A listener on port p; a URL port of p + 65536 that wrapped around would connect here."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.setblocking(False)
        yield listener


def plc_connections_so_far(plc) -> list[str]:
    """Peers of every TCP connection the PLC accepted before now. A probe connection of our own
    fences the check: the PLC reports connections in the order it accepts them."""
    with socket.create_connection((plc.address, plc.encap_port), timeout=10) as probe:
        me = "%s:%d" % probe.getsockname()
        plc.wait_event("tcp_open", lambda event: event["peer"] == me, timeout=15)
    peers = [event["peer"] for event in plc.events("tcp_open")]
    return peers[:peers.index(me)]


@pytest.mark.parametrize("kwargs, error, failure", [row[1:] for row in ROWS], ids=[row[0] for row in ROWS])
def test_unusable_setting_fails_start_before_any_traffic(kwargs, error, failure, watched_nats, plc, make_bridge,
                                                         log, trap):
    host_port = watched_nats.url.removeprefix("nats://")
    trap_port = trap.getsockname()[1] + 65536
    fill = lambda text: text.format(nats=host_port, trap=trap_port, plc=plc.address)  # noqa: E731
    arguments = {name: fill(value) if isinstance(value, str) else value for name, value in kwargs.items()}
    arguments.setdefault("nats_url", watched_nats.url)
    plc_address = arguments.pop("plc_address", plc.address)
    bridge = make_bridge(plc_address, **arguments)

    connections_before = total_connections(watched_nats)
    mark = log.mark()
    assert bridge.start() is False
    assert bridge.is_running() is False

    expected = fill(error)
    if "(accepted: " not in expected:
        argument = expected.removeprefix("Invalid ").split(":", 1)[0]
        expected += f" (accepted: {FORMS[argument]})"
    assert log.lines[mark:] == ["[INFO] Starting Quarvel...", f"[ERROR] {expected}", f"[ERROR] {failure}"]
    assert total_connections(watched_nats) == connections_before, "a NATS connection was opened"
    assert plc_connections_so_far(plc) == [], "a TCP connection reached the PLC"
    with pytest.raises(BlockingIOError):
        trap.accept()


def test_every_unusable_setting_is_named_once(watched_nats, plc, make_bridge, log):
    bridge = make_bridge(plc.address, nats_url=watched_nats.url, subject="a b", t2o_size=600, rpi=0)
    mark = log.mark()
    assert bridge.start() is False
    assert log.texts(mark) == ["Starting Quarvel...", f'Invalid nats_subject: "a b" (accepted: {SUBJECT_FORM})',
                               "Invalid t2o_size: 600 (accepted: 0-509 data bytes)",
                               "Invalid rpi: 0 (accepted: 1-4294967295 microseconds)", NATS]


def test_empty_subject_keeps_its_failure_per_sample(watched_nats, plc, make_bridge, log):
    """The client itself refuses an empty subject: that stays its report, sample by sample."""
    bridge = make_bridge(plc.address, nats_url=watched_nats.url, subject="")
    assert bridge.start() is True
    log.wait_for(r"^\[ERROR\] Error publishing to NATS: ")
    log.wait_for(r"^\[WARNING\] Failed to publish data to NATS$")
    bridge.stop()
    assert bridge.get_published_count() == 0 < bridge.get_received_count()


def test_largest_accepted_subject_reaches_a_subscriber(watched_nats, plc, make_bridge):
    from testkit.nats_subscriber import NatsSubscriber
    subject = ".".join(["t" * 99] * 40) + "x"
    assert len(subject) == 4000
    with NatsSubscriber(watched_nats.url, subject) as subscriber:
        bridge = make_bridge(plc.address, nats_url=watched_nats.url, subject=subject)
        assert bridge.start() is True
        assert len(subscriber.get(timeout=15)) > 0
        bridge.stop()
