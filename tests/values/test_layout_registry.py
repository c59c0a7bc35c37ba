"""The layout registry through a real nats-server with JetStream: start() keeps the layout in the
key-value bucket, the raw messages name it in a header, and a separate process that knows only
the NATS URL decodes the raw samples a stream stored; without JetStream the values still go out."""
import json
import tempfile

import pytest

import quarvel
import quarvel.layouts
from testkit.helpers import SUBJECT, T2O_SIZE, wait_until
from testkit.layouts import reference_decode, sine_layout
from testkit.nats_request import create_stream, stream_state
from testkit.nats_server import NatsServer, jetstream_config
from testkit.python_child import run_python

VALUES = SUBJECT + ".values"

# Knows nothing but the URL and the stream: every layout comes from the registry.
READER = """
import base64, json, sys
import quarvel
from quarvel.layouts import Registry
from testkit.nats_request import Message, jetstream
url, stream, last = sys.argv[1], sys.argv[2], int(sys.argv[3])
registry = Registry(url)
for sequence in range(1, last + 1):
    stored = jetstream(url, f"STREAM.MSG.GET.{stream}", {"seq": sequence})["message"]
    message = Message(stored["subject"], "", base64.b64decode(stored.get("hdrs", "")),
                      base64.b64decode(stored.get("data", "")))
    layout_id = message.header("Quarvel-Layout")
    values = quarvel.decode_message({"Quarvel-Layout": layout_id}, message.payload, registry)
    print(json.dumps({"raw": message.payload.hex(), "layout": layout_id, "values": values}))
"""


@pytest.fixture
def jetstream_server():
    with tempfile.TemporaryDirectory(prefix="quarvel-registry-") as store:
        with NatsServer(config=jetstream_config(store)) as server:
            yield server


@pytest.mark.parametrize("binary", [True, False], ids=["binary", "json"])
def test_stored_raw_samples_are_decoded_later_with_the_layout_from_the_registry(
        jetstream_server, make_plc, make_bridge, log, binary):
    url = jetstream_server.url
    create_stream(url, "RAW", [SUBJECT], replicas=1)
    layout = sine_layout(T2O_SIZE)
    bridge = make_bridge(make_plc(pattern="sine").address, nats_url=url, use_binary_format=binary, rpi=5_000)
    bridge.configure_values(layout, VALUES)
    assert bridge.start() is True
    wait_until(lambda: bridge.get_published_count() >= 50, what="50 samples")
    bridge.stop()
    assert bridge.health()["values_registry_failed"] == 0
    layout_id = quarvel.layout_id(layout)
    assert f"Layout {layout_id} kept in the NATS key-value bucket quarvel_layouts (revision 1)" in log.texts()
    published = bridge.get_published_count()
    wait_until(lambda: stream_state(url, "RAW")["messages"] == published, what="every raw sample stored")

    reader = run_python(READER, args=[url, "RAW", published])
    assert reader.returncode == 0, reader.stderr
    lines = [json.loads(line) for line in reader.stdout.splitlines()]
    assert len(lines) == published
    for line in lines:
        raw = bytes.fromhex(line["raw"])
        data = raw[2:] if binary else bytes.fromhex(json.loads(raw)["data"])
        assert line["layout"] == layout_id
        assert line["values"] == reference_decode(layout, data)[0]


def test_a_second_start_keeps_the_same_layout_once_and_a_bridge_without_one_sends_no_header(
        jetstream_server, make_plc, make_bridge, log):
    url = jetstream_server.url
    create_stream(url, "RAW", [SUBJECT], replicas=1)
    plc = make_plc()
    bridge = make_bridge(plc.address, nats_url=url, rpi=5_000)
    bridge.configure_values(sine_layout(T2O_SIZE), VALUES)
    for _ in range(2):
        assert bridge.start() is True
        bridge.stop()
    registry = quarvel.layouts.Registry(url)
    assert registry.get(quarvel.layout_id(sine_layout(T2O_SIZE))) == [
        {"add": 0, "count": 1, "description": f"sine channel {k}, amplitude 32767", "name": f"sine_{k}",
         "offset": 2 * k, "scale": 1, "type": "INT", "unit": ""} for k in range(T2O_SIZE // 2)]
    with pytest.raises(LookupError) as unknown:
        registry.get("0" * 32)
    assert str(unknown.value).startswith(f"layout {'0' * 32} not in the bucket quarvel_layouts: ")

    plain = make_bridge(plc.address, nats_url=url, rpi=5_000)
    before = stream_state(url, "RAW")["last_seq"]
    assert plain.start() is True
    wait_until(lambda: plain.get_published_count() >= 5, what="samples without a layout")
    plain.stop()
    reader = run_python("""
import base64, sys
from testkit.nats_request import jetstream
stored = jetstream(sys.argv[1], "STREAM.MSG.GET.RAW", {"seq": int(sys.argv[2])})["message"]
print("hdrs" in stored, len(base64.b64decode(stored["data"])))
""", args=[url, before + 1])
    assert reader.stdout.split() == ["False", str(2 + T2O_SIZE)]
    with pytest.raises(LookupError) as headerless:
        quarvel.decode_message({}, bytes(2 + T2O_SIZE), registry)
    assert str(headerless.value) == "no Quarvel-Layout header: the message was published without a layout"


def test_without_jetstream_the_values_go_out_without_the_registry(plc, make_bridge, nats, log):
    bridge = make_bridge(plc.address, rpi=5_000)
    bridge.configure_values(sine_layout(T2O_SIZE), VALUES)
    assert bridge.start() is True
    wait_until(lambda: bridge.health()["values_sent"] >= 10, what="values documents")
    bridge.stop()
    assert bridge.health()["values_registry_failed"] == 1
    refused = [text for text in log.texts() if text.startswith("Layout ")]
    assert len(refused) == 1
    assert refused[0].startswith(f"Layout {quarvel.layout_id(sine_layout(T2O_SIZE))} not kept in the NATS "
                                 "key-value bucket quarvel_layouts: ")
    assert refused[0].endswith("; values documents go out without the registry")


def test_the_stubs_say_what_the_registry_reader_says():
    import ast
    import inspect
    from pathlib import Path
    stubs = Path(__file__).resolve().parents[2] / "src" / "module" / "quarvel-stubs"
    top = {node.name: node for node in ast.parse((stubs / "__init__.pyi").read_text()).body
           if isinstance(node, ast.FunctionDef)}
    layouts = ast.parse((stubs / "layouts.pyi").read_text())
    registry = next(node for node in layouts.body if isinstance(node, ast.ClassDef) and node.name == "Registry")
    get = next(node for node in registry.body if isinstance(node, ast.FunctionDef) and node.name == "get")
    assert ast.get_docstring(top["decode_message"]) == inspect.getdoc(quarvel.decode_message)
    assert ast.get_docstring(layouts) == quarvel.layouts.__doc__
    assert ast.get_docstring(registry) == inspect.getdoc(quarvel.layouts.Registry)
    assert ast.get_docstring(get) == inspect.getdoc(quarvel.layouts.Registry.get)
