"""Samples from the simulated PLC reach a real NATS subscriber, byte for byte, in both formats."""
import json
import time

import pytest

from testkit.helpers import SUBJECT, T2O_SIZE, assert_in_order, counter_data, wait_until


def decode_binary(payload: bytes):
    return int.from_bytes(payload[:2], "little"), payload[2:]


def decode_json(payload: bytes):
    document = json.loads(payload)
    assert list(document) == ["timestamp", "sequence", "size", "data"]
    assert document["size"] == len(document["data"]) // 2
    assert payload == json.dumps(document, separators=(",", ":")).encode()
    return document["sequence"], bytes.fromhex(document["data"]), document["timestamp"]


@pytest.mark.parametrize("binary", [True, False], ids=["binary", "json"])
def test_samples_arrive_byte_exact_and_counts_agree(plc, make_bridge, subscriber, log, binary):
    bridge = make_bridge(plc.address, use_binary_format=binary, rpi=5_000, connection_timeout_multiplier=5)
    started_at = time.time()
    assert bridge.start() is True
    assert bridge.is_running() is True
    wait_until(lambda: bridge.get_published_count() >= 50, what="50 published samples")
    bridge.stop()
    stopped_at = time.time()
    assert bridge.is_running() is False

    published = bridge.get_published_count()
    assert published == bridge.get_received_count()
    messages = subscriber.drain(window=0.5)
    assert len(messages) == published

    sequences = []
    for payload in messages:
        if binary:
            assert len(payload) == 2 + T2O_SIZE
            sequence, data = decode_binary(payload)
        else:
            sequence, data, timestamp = decode_json(payload)
            assert int(started_at) <= timestamp <= int(stopped_at) + 1
        cycle = int.from_bytes(data[:4], "little")
        assert data == counter_data(cycle)
        sequences.append((sequence, cycle))
    # The counter pattern changes the data every cycle, so the CIP sequence count moves with it.
    cycles = [cycle for _, cycle in sequences]
    assert cycles == sorted(cycles) and len(set(cycles)) == len(cycles)
    assert all((seq - cycle) % 65536 == (sequences[0][0] - sequences[0][1]) % 65536 for seq, cycle in sequences)

    opens, closes = plc.forward_opens(), plc.forward_closes()
    assert len(opens) == 1 and len(closes) == 1
    request = opens[0]
    assert request["path"] == "20 04 24 04 2C 02 2C 01"
    assert (request["o2t_rpi_us"], request["t2o_rpi_us"], request["multiplier"]) == (5000, 5000, 5)
    assert (request["o2t_params"]["raw"], request["t2o_params"]["raw"]) == ("0x4806", f"0x{0x4800 + T2O_SIZE + 2:04X}")
    assert request["transport"] == "0x01" and request["vendor"] == 342
    assert request["originator_serial"] == "0x00012345"
    assert request["sockaddr_t2o"]["port"] == bridge_port(log)
    assert closes[0]["serial"] == request["serial"] and closes[0]["result"]["general"] == 0

    texts = log.texts()
    assert texts[-1] == f"Bridge stopped - Messages received: {published} - Messages published: {published}"
    assert_in_order(texts, [
        "Starting Quarvel...", f"Connecting to NATS: {subscriber.url}", "Connected to NATS successfully",
        f"Connecting to EIP PLC: {plc.address}", "EIP connection opened successfully", "Bridge started successfully",
        "Stopping Quarvel...", "Worker thread finishing", "Closing EIP connection...", "Forward Close sent",
        "Closing NATS connection...", "Bridge stopped - *"])
    assert "Worker thread started" in texts
    assert not [line for line in log.lines if line.startswith(("[ERROR]", "[WARNING]"))]


def bridge_port(log) -> int:
    line = next(text for text in log.texts() if text.startswith("Quarvel created - PLC: "))
    return int(line.split(" port=")[1].split()[0])


def test_clipx_preset_and_exact_bytes(make_plc, make_bridge, subscriber):
    import quarvel
    clipx = quarvel.devices.ClipX
    plc = make_plc(preset="clipx", t2o_size=4, pattern="constant", value=bytes([0x00, 0x0A, 0xFF, 0x10]))
    bridge = make_bridge(plc.address, t2o_size=4, config_assembly=clipx.CONFIG_ASSEMBLY,
                         o2t_assembly=clipx.O2T_ASSEMBLY, t2o_assembly=clipx.T2O_ASSEMBLY, use_binary_format=False)
    assert bridge.start() is True
    first = subscriber.get(timeout=10)
    plc.set_data(bytes([1, 2, 3, 4]))
    deadline = time.monotonic() + 10
    while True:
        latest = subscriber.get(timeout=10)
        if b'"data":"01020304"' in latest or time.monotonic() > deadline:
            break
    bridge.stop()
    assert b'"size":4,"data":"000aff10"}' in first
    assert b'"data":"01020304"' in latest
    assert plc.forward_opens()[0]["path"] == "20 04 24 01 2C 65 2C 64"
