"""The per-sample lines under QUARVEL_LOG_LEVEL: at debug each sample shows its two lines exactly
as always (checked against what the subscriber received); at info they are not written."""
import re

import pytest

from testkit.helpers import HOLDING_TIMEOUT_MULTIPLIER, SUBJECT, T2O_SIZE, free_udp_port
from testkit.python_child import run_python

PROGRAM = """
import sys, time
import quarvel
bridge = quarvel.Quarvel(sys.argv[1], sys.argv[2], "%(subject)s", t2o_size=%(size)d, rpi=10000,
                         port=int(sys.argv[3]), connection_timeout_multiplier=%(multiplier)d)
assert bridge.start()
deadline = time.monotonic() + 30
while bridge.get_published_count() < 30 and time.monotonic() < deadline:
    time.sleep(0.01)
bridge.stop()
""" % {"subject": SUBJECT, "size": T2O_SIZE, "multiplier": HOLDING_TIMEOUT_MULTIPLIER}

TRACE = re.compile(r"^\[DEBUG\] EIP RX \[(\d+)\] seq=(\d+) size=(\d+) data=((?:[0-9a-f]{2} )*)$")
PUBLISHED = re.compile(r"^\[DEBUG\] Published to NATS \[(\d+)\]: (\d+) bytes \(binary\)$")


@pytest.mark.parametrize("level, shown", [("debug", True), ("4", True), ("info", False), (None, False)])
def test_per_sample_lines_follow_the_level(level, shown, nats, plc, subscriber):
    result = run_python(PROGRAM, args=[plc.address, nats.url, free_udp_port()], env={"QUARVEL_LOG_LEVEL": level})
    assert result.returncode == 0, result.stderr
    lines = result.stderr.splitlines()
    received = int(re.search(r"Bridge stopped - Messages received: (\d+)", result.stderr).group(1))
    assert received >= 30
    payloads = {int.from_bytes(p[:2], "little"): p[2:] for p in subscriber.collect(received, timeout=30)}

    traces = [(i, TRACE.match(line)) for i, line in enumerate(lines) if TRACE.match(line)]
    published = [(i, PUBLISHED.match(line)) for i, line in enumerate(lines) if PUBLISHED.match(line)]
    if not shown:
        assert traces == [] and published == [] and not any(line.startswith("[DEBUG]") for line in lines)
        return
    assert len(traces) == len(published) == received
    for count, ((index, trace), (done_index, done)) in enumerate(zip(traces, published), start=1):
        sequence, size, data = int(trace.group(2)), int(trace.group(3)), bytes.fromhex(trace.group(4))
        assert int(trace.group(1)) == count and int(done.group(1)) == count
        assert size == len(data) == int(done.group(2)) == T2O_SIZE
        assert payloads[sequence] == data
        # The confirmation follows its own trace line. The outbox's thread writes it, so on a busy
        # machine the next sample's trace line may come between the two.
        assert index < done_index
