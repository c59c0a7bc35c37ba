"""_nats_request: one request to a real nats-server on a connection of its own, with
configure_nats's options, the interpreter lock released while it waits, and nats.c's own text
when the connect or the request fails."""
import json
import threading
import time

import pytest

import quarvel
from testkit.helpers import wait_until
from testkit.nats_request import stream_state
from testkit.nats_server import NatsServer, connections, free_tcp_port
from testkit.nats_subscriber import NatsSubscriber


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    store = tmp_path_factory.mktemp("jetstream")
    with NatsServer(extra_args=["-js", "-sd", str(store)], monitor=True) as running:
        yield running


def test_jetstream_api_request_creates_a_stream_the_server_then_reports(server):
    body = {"name": "REQUESTED", "subjects": ["requested.>"], "storage": "file"}
    reply = quarvel._nats_request(server.url, "$JS.API.STREAM.CREATE.REQUESTED", json.dumps(body).encode())
    assert isinstance(reply, bytes)
    assert json.loads(reply)["config"]["subjects"] == ["requested.>"]
    # Read back by the bare protocol, not by the function under test.
    assert stream_state(server.url, "REQUESTED")["messages"] == 0


def test_options_reach_the_connection_which_is_closed_on_return(server):
    quarvel._nats_request(server.url, "$JS.API.INFO", b"", name="store-check-probe")

    def named(query):
        return any(c.get("name") == "store-check-probe" for c in connections(server.monitor_port, query))

    # The server notes the close on its own time.
    wait_until(lambda: named("state=closed&limit=1000") and not named(""), what="the named connection closed")


# (case, how the request is made, text of the RuntimeError)
FAILURES = [
    ("no responder on the subject", lambda url: quarvel._nats_request(url, "nobody.listens", b"x"),
     "NATS request on nobody.listens failed: No responders available for request"),
    ("connection refused", lambda url: quarvel._nats_request(f"nats://127.0.0.1:{free_tcp_port()}", "x", b""),
     "Error connecting to NATS: No server available for connection"),
]


@pytest.mark.parametrize("make, text", [case[1:] for case in FAILURES], ids=[case[0] for case in FAILURES])
def test_failure_raises_runtime_error_with_the_clients_text(server, make, text):
    with pytest.raises(RuntimeError) as raised:
        make(server.url)
    assert str(raised.value) == text


def test_unanswered_request_times_out_without_holding_the_interpreter(server):
    ticks = 0
    done = threading.Event()

    def tick():
        nonlocal ticks
        while not done.is_set():
            ticks += 1
            time.sleep(0.01)

    with NatsSubscriber(server.url, "silent.responder"):
        ticker = threading.Thread(target=tick)
        ticker.start()
        began = time.monotonic()
        try:
            with pytest.raises(RuntimeError, match=r"^NATS request on silent.responder failed: Timeout$"):
                quarvel._nats_request(server.url, "silent.responder", b"?", timeout=1.0)
        finally:
            done.set()
            ticker.join()
    assert time.monotonic() - began >= 1.0
    # A thread that runs Python kept running while the request waited: with the interpreter lock
    # held it would have made no tick at all.
    assert ticks >= 10


def test_subject_no_message_can_be_sent_on_is_refused_before_connecting(server):
    # A server would drop the connection whose line it cannot read, and the request time out.
    with pytest.raises(ValueError, match=r'^Invalid subject: "two words"$'):
        quarvel._nats_request("nats://127.0.0.1:1", "two words", b"")


REFUSED_OPTIONS = [
    ({"colour": "red"}, TypeError, "configure_nats: no option colour"),
    ({"tls_ca": 5}, TypeError, "configure_nats: tls_ca must be a str or os.PathLike[str] path, not int"),
    ({"tls_ca": "/nonexistent/ca.pem"}, ValueError,
     "configure_nats: tls_ca: cannot open /nonexistent/ca.pem: No such file or directory"),
    ({"tls_cert": __file__}, ValueError, "configure_nats: tls_key: tls_cert and tls_key go together"),
]


@pytest.mark.parametrize("options, exception, text", REFUSED_OPTIONS, ids=[str(o) for o, _, _ in REFUSED_OPTIONS])
def test_options_are_refused_as_configure_nats_refuses_them(server, options, exception, text):
    with pytest.raises(exception) as raised:
        quarvel._nats_request(server.url, "$JS.API.INFO", b"", **options)
    assert str(raised.value) == text


@pytest.mark.parametrize("timeout", [0.0, -1.0, float("nan"), 3601.0])
def test_timeout_outside_its_range_is_refused(server, timeout):
    with pytest.raises(ValueError, match="timeout must be from 0 to 3600 seconds"):
        quarvel._nats_request(server.url, "$JS.API.INFO", b"", timeout)
