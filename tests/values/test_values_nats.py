"""Values documents from the simulated PLC through a real nats-server: one per sample beside the
raw message, decoded as the struct reference decodes the raw bytes; changes only against data the
test changes itself; raw=False; a reconnect seen in `connection`; settings refused in one line."""
import json
import struct
import time

import pytest

import quarvel
from testkit.helpers import SUBJECT, T2O_SIZE, wait_until
from testkit.layouts import reference_decode, sine_layout
from testkit.nats_subscriber import NatsSubscriber

VALUES = SUBJECT + ".values"
KEYS = ["timestamp_ns", "sequence", "connection", "layout", "values", "invalid", "missing"]


def documents(subscriber, count):
    docs = [json.loads(payload) for payload in subscriber.collect(count, timeout=30)]
    assert all(list(doc) == KEYS for doc in docs)
    return docs


def channels(*values):
    return struct.pack(f"<{T2O_SIZE // 2}h", *values)


def test_each_sample_gives_its_values_document_beside_the_raw_message(make_plc, make_bridge, nats):
    plc = make_plc(pattern="sine", sine_period=0.5)
    layout = sine_layout(T2O_SIZE)
    with NatsSubscriber(nats.url, VALUES) as values_sub, NatsSubscriber(nats.url, SUBJECT) as raw_sub:
        bridge = make_bridge(plc.address, rpi=5_000)
        bridge.configure_values(layout, VALUES)
        before = time.time_ns()
        assert bridge.start() is True
        wait_until(lambda: bridge.health()["values_sent"] >= 100, what="100 values documents")
        bridge.stop()
        after = time.time_ns()
        published = bridge.get_published_count()
        assert published == bridge.get_received_count() == bridge.health()["values_sent"]
        raws = raw_sub.collect(published, timeout=30)
        docs = documents(values_sub, published)

    layout_id = quarvel.layout_id(layout)
    stamps = [doc["timestamp_ns"] for doc in docs]
    assert before <= stamps[0] and stamps == sorted(stamps) and stamps[-1] <= after
    for raw, doc in zip(raws, docs, strict=True):
        assert len(raw) == 2 + T2O_SIZE  # the raw message as it always was
        values, invalid, missing = reference_decode(layout, raw[2:])
        assert (doc["sequence"], doc["connection"], doc["layout"]) == (int.from_bytes(raw[:2], "little"), 1, layout_id)
        assert (doc["values"], doc["invalid"], doc["missing"]) == (values, invalid, missing) == (values, [], [])
    # The sine moved: a sample's channels are not all those of the first.
    assert len({tuple(doc["values"].values()) for doc in docs}) > 10


def test_changes_only_sends_what_changed_beyond_the_deadband(make_plc, make_bridge, nats):
    plc = make_plc(pattern="constant", value=channels(1000, 0, 0, 0))
    layout = sine_layout(T2O_SIZE)
    with NatsSubscriber(nats.url, VALUES) as values_sub:
        bridge = make_bridge(plc.address, rpi=5_000)
        # max_interval far beyond the test: only changes count here (its timing is tested on a fake clock).
        bridge.configure_values(layout, VALUES, changes_only=True, deadband={"sine_0": 100}, max_interval=3600)
        assert bridge._latest_values() is None  # none published yet
        assert bridge.start() is True

        def samples_pass(count):
            target = bridge.get_received_count() + count
            wait_until(lambda: bridge.get_received_count() >= target, what=f"{count} more samples")

        samples_pass(20)
        plc.set_data(channels(1099, 0, 0, 0))  # within the deadband of the value sent
        samples_pass(20)
        plc.set_data(channels(901, 0, 0, 0))  # -99 from the value sent: still within
        samples_pass(20)
        assert bridge.health()["values_sent"] == 1
        # what a status view shows: the document published, not the samples held back since
        assert json.loads(bridge._latest_values())["values"] == {"sine_0": 1000, "sine_1": 0, "sine_2": 0,
                                                                 "sine_3": 0}
        plc.set_data(channels(1101, 0, 0, 0))  # +101 from the value sent: out it goes
        wait_until(lambda: bridge.health()["values_sent"] == 2, what="the change beyond the deadband")
        plc.set_data(channels(1101, 1, 0, 0))  # sine_1 has no deadband: any change
        wait_until(lambda: bridge.health()["values_sent"] == 3, what="a change without deadband")
        samples_pass(20)
        bridge.stop()
        docs = documents(values_sub, 3)
        assert values_sub.drain(window=0.3) == []
        assert json.loads(bridge._latest_values()) == docs[-1]  # kept after the stop

    assert [doc["values"] for doc in docs] == [
        {"sine_0": 1000, "sine_1": 0, "sine_2": 0, "sine_3": 0},
        {"sine_0": 1101, "sine_1": 0, "sine_2": 0, "sine_3": 0},
        {"sine_0": 1101, "sine_1": 1, "sine_2": 0, "sine_3": 0},
    ]
    health = bridge.health()
    assert health["values_sent"] == 3
    assert health["values_sent"] + health["values_suppressed"] == bridge.get_received_count() > 80
    # The raw messages are not held back.
    assert bridge.get_published_count() == bridge.get_received_count()


def test_without_raw_messages_only_values_documents_go_out(make_plc, make_bridge, nats):
    plc = make_plc(pattern="constant", value=channels(-5, 7, -32768, 32767))
    layout = sine_layout(T2O_SIZE)
    with NatsSubscriber(nats.url, SUBJECT + ".>") as below, NatsSubscriber(nats.url, SUBJECT) as raw_sub:
        bridge = make_bridge(plc.address, rpi=5_000)
        bridge.configure_values(layout, VALUES, raw=False)
        assert bridge.start() is True
        wait_until(lambda: bridge.get_published_count() >= 30, what="30 samples published")
        bridge.stop()
        published = bridge.get_published_count()
        docs = documents(below, published)
        assert raw_sub.drain(window=0.3) == []
    assert published == bridge.get_received_count() == bridge.health()["values_sent"]
    assert all(doc["values"] == {"sine_0": -5, "sine_1": 7, "sine_2": -32768, "sine_3": 32767} for doc in docs)


def test_a_reconnection_shows_in_connection(make_plc, make_bridge, nats, log):
    plc = make_plc(pattern="sine")
    with NatsSubscriber(nats.url, VALUES) as values_sub:
        # Supervision timeout: (4 << 2) x 10 ms = 160 ms.
        bridge = make_bridge(plc.address, rpi=10_000, connection_timeout_multiplier=2)
        bridge.configure_values(sine_layout(T2O_SIZE), VALUES)
        assert bridge.start() is True
        wait_until(lambda: bridge.health()["values_sent"] >= 10, what="documents before the pause")
        mark = log.mark()
        plc.pause()
        log.wait_for(r"EIP connection closed by the PLC", since=mark, timeout=30)
        plc.resume()
        log.wait_for(r"Reconnected successfully \(attempt 1\)", since=mark, timeout=60)
        sent_at_reconnect = bridge.health()["values_sent"]
        wait_until(lambda: bridge.health()["values_sent"] >= sent_at_reconnect + 10, what="documents after it")
        bridge.stop()
        docs = documents(values_sub, bridge.health()["values_sent"])
    connections = [doc["connection"] for doc in docs]
    assert connections == sorted(connections) and connections[0] == 1 and connections[-1] == 2
    # A second start numbers its connections from 1 again.
    with NatsSubscriber(nats.url, VALUES) as values_sub:
        assert bridge.start() is True
        wait_until(lambda: bridge.health()["values_sent"] >= len(docs) + 5, what="documents of the second run")
        bridge.stop()
        assert {doc["connection"] for doc in documents(values_sub, 5)} == {1}


REFUSED = [
    ("past t2o_size", [{"name": "x", "type": "DINT", "offset": 6}], "x.values", {},
     ValueError, 'layout[0] "x": bytes 6-9 past t2o_size 8'),
    ("subject with a wildcard", sine_layout(T2O_SIZE), "plant.*", {}, ValueError,
     "values subject \"plant.*\" unusable: tokens separated by '.', none empty, without wildcards, blanks or "
     "control characters"),
    ("empty subject", sine_layout(T2O_SIZE), "", {}, ValueError,
     "values subject \"\" unusable: tokens separated by '.', none empty, without wildcards, blanks or "
     "control characters"),
    ("the raw subject", sine_layout(T2O_SIZE), SUBJECT, {}, ValueError,
     f'values subject "{SUBJECT}" is nats_subject: raw messages and values documents need two subjects'),
    ("deadband without changes_only", sine_layout(T2O_SIZE), VALUES, {"deadband": {"sine_0": 1}}, ValueError,
     "deadband applies with changes_only=True only"),
    ("max_interval without changes_only", sine_layout(T2O_SIZE), VALUES, {"max_interval": 5}, ValueError,
     "max_interval applies with changes_only=True only"),
    ("deadband of no field", sine_layout(T2O_SIZE), VALUES, {"changes_only": True, "deadband": {"sine_9": 1}},
     ValueError, 'deadband names no field of the layout: "sine_9"'),
    ("deadband of a WORD", [{"name": "status", "type": "WORD", "offset": 0}], VALUES,
     {"changes_only": True, "deadband": {"status": 1}}, ValueError,
     'deadband "status": applies to numbers only (SINT to LREAL), not WORD'),
    ("negative deadband", sine_layout(T2O_SIZE), VALUES, {"changes_only": True, "deadband": {"sine_0": -1}},
     ValueError, 'deadband "sine_0": must be a finite number of 0 or more'),
    ("max_interval 0", sine_layout(T2O_SIZE), VALUES, {"changes_only": True, "max_interval": 0}, ValueError,
     "max_interval must be more than 0 and at most 86400 seconds"),
    ("max_interval a str", sine_layout(T2O_SIZE), VALUES, {"changes_only": True, "max_interval": "60"}, TypeError,
     "configure_values: max_interval must be a number of seconds (int or float), not str"),
    ("deadband a list", sine_layout(T2O_SIZE), VALUES, {"changes_only": True, "deadband": [1]}, TypeError,
     "configure_values: deadband must be a dict of field name to number, not list"),
    ("deadband of a str", sine_layout(T2O_SIZE), VALUES, {"changes_only": True, "deadband": {"sine_0": "1"}},
     TypeError, "configure_values: deadband must be a dict of field name to number, not str to str"),
    ("a bad field", [{"name": "x", "type": "INT"}], VALUES, {}, ValueError, 'layout[0] "x": no offset'),
]


@pytest.mark.parametrize("layout, subject, options, error, line", [case[1:] for case in REFUSED],
                         ids=[case[0] for case in REFUSED])
def test_values_that_can_never_work_are_refused_at_once(layout, subject, options, error, line, capfd):
    bridge = quarvel.Quarvel("127.0.0.1", "nats://127.0.0.1:4222", SUBJECT, t2o_size=T2O_SIZE)
    with pytest.raises(error) as refused:
        bridge.configure_values(layout, subject, **options)
    assert str(refused.value) == line
    assert "Values for the next start" not in capfd.readouterr().err


def test_the_example_consumer_prints_the_documents_the_bridge_sends(make_plc, make_bridge, nats):
    import subprocess
    import sys
    from pathlib import Path
    plc = make_plc(pattern="constant", value=channels(12, -7, 0, 32767))
    with NatsSubscriber(nats.url, VALUES) as values_sub:
        bridge = make_bridge(plc.address, rpi=5_000)
        bridge.configure_values(sine_layout(T2O_SIZE), VALUES)
        assert bridge.start() is True
        payloads = values_sub.collect(3, timeout=30)
        bridge.stop()
    example = Path(__file__).resolve().parents[2] / "examples" / "consume_values.py"
    shown = subprocess.run([sys.executable, str(example)], input="READY\n" + "".join(p.hex() + "\n" for p in payloads),
                           capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    lines = shown.stdout.splitlines()
    assert len(lines) == 3
    assert all(line.endswith(" sine_0=12 sine_1=-7 sine_2=0 sine_3=32767") and " conn=1 seq=" in line
               for line in lines)
