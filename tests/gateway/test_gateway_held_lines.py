"""A start attempt's held log lines, shown or dropped, keep their place among the lines the
bridge's other threads write meanwhile: the hold is marked in the relay's own line stream."""
from __future__ import annotations

import re
import subprocess
import sys

from testkit.gateway import gateway_env

# A bridge process's log: another thread writes numbered lines without pause while the main
# thread holds twenty attempts, each until three lines came, showing the even ones.
_CHILD = r"""
import os, threading, time
from quarvel_gateway.bridge_process import HeldStderr
from quarvel_gateway.log_relay import LogRelay

relay = LogRelay()
relay.start()
written = [0]
stop = threading.Event()

def write():
    while not stop.is_set():
        os.write(2, b"[INFO] line %d\n" % written[0])
        written[0] += 1

writer = threading.Thread(target=write)
writer.start()
for attempt in range(20):
    with HeldStderr(hold=True, relay=relay) as held:
        target = written[0] + 3
        while written[0] < target:
            time.sleep(0.001)
        held.release(show=attempt % 2 == 0)
    target = written[0] + 3
    while written[0] < target:
        time.sleep(0.001)
stop.set()
writer.join()
relay.close()
"""


def test_held_lines_keep_their_order_and_dropped_ones_are_gone():
    child = subprocess.run([sys.executable, "-c", _CHILD], env=gateway_env(), stderr=subprocess.PIPE,
                           timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    lines = child.stderr.decode().splitlines()
    assert not any("\0" in line for line in lines)  # the marks never reach the supervisor
    numbers = [int(re.fullmatch(r"\[INFO\] line (\d+)", line)[1]) for line in lines]
    assert numbers == sorted(numbers)  # the shown attempts' lines in their place
    gaps = sum(1 for a, b in zip(numbers, numbers[1:]) if b != a + 1)
    assert gaps == 10  # each dropped attempt left out its lines, and only those
