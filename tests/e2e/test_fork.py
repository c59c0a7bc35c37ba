"""A process that forks while its bridge runs: the child's copy is left to the parent. The child
ends (after stop() or without it) and never hangs; the parent's samples flow on, no reconnect."""
import json

import pytest

from testkit.helpers import HOLDING_TIMEOUT_MULTIPLIER, SUBJECT, T2O_SIZE, free_udp_port
from testkit.python_child import run_python

# Runs in a fresh interpreter: forking the test runner itself would copy pytest too.
FORKING_PROGRAM = """
import json, os, sys, time, warnings
import quarvel

plc, url, port, child_calls_stop = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "stop"
bridge = quarvel.Quarvel(plc, url, "%(subject)s", t2o_size=%(size)d, rpi=10000, port=port,
                         connection_timeout_multiplier=%(multiplier)d)
assert bridge.start()

def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True

assert wait_for(lambda: bridge.get_published_count() >= 20, 15)
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running is the point here
pid = os.fork()
if pid == 0:
    if child_calls_stop:
        bridge.stop()
        print("child: running=" + str(bridge.is_running()), file=sys.stderr, flush=True)
    sys.exit(0)  # a normal exit: the interpreter's finalization destroys the child's bridge

status = None
def child_ended():
    global status
    ended, raw = os.waitpid(pid, os.WNOHANG)
    if ended:
        status = os.waitstatus_to_exitcode(raw)
    return ended != 0

child_hung = not wait_for(child_ended, 30)
if child_hung:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
published_at_child_end = bridge.get_published_count()
flowing = wait_for(lambda: bridge.get_published_count() >= published_at_child_end + 100, 30)
print(json.dumps({"child_hung": child_hung, "child_status": status, "flowing": flowing,
                  "running": bridge.is_running(), "reconnects": bridge.get_reconnect_count()}), flush=True)
bridge.stop()
""" % {"subject": SUBJECT, "size": T2O_SIZE, "multiplier": HOLDING_TIMEOUT_MULTIPLIER}


@pytest.mark.parametrize("child_calls_stop", [True, False], ids=["child-stops", "child-just-exits"])
def test_forked_child_leaves_the_bridge_to_the_parent(child_calls_stop, nats, plc):
    result = run_python(FORKING_PROGRAM, args=[plc.address, nats.url, free_udp_port(),
                                                "stop" if child_calls_stop else "exit"], timeout=180)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout.strip().splitlines()[-1])
    assert outcome == {"child_hung": False, "child_status": 0, "flowing": True, "running": True, "reconnects": 0}, \
        result.stderr

    lines = result.stderr.splitlines()
    left = [line for line in lines if line.startswith("[WARNING] Bridge was started by process ")]
    assert len(left) == 1 and left[0].endswith(" - left running there, released here"), result.stderr
    if child_calls_stop:
        assert "child: running=False" in lines
    # Only the parent's own stop closed anything: one Forward Close, one NATS close, one summary.
    assert sum(line == "[INFO] Forward Close sent" for line in lines) == 1, result.stderr
    assert sum(line == "[INFO] Closing NATS connection..." for line in lines) == 1, result.stderr
    assert len(plc.forward_opens()) == 1 and len(plc.forward_closes()) == 1
    closes = plc.events("session_close")
    assert len(closes) <= 1, closes  # at most the parent's session, after its Forward Close
