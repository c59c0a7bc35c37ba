"""The README's demo runs to the end by itself: samples flow, counts agree, nothing is left behind."""
import os
import re
import subprocess
import sys
import uuid
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]


def processes_carrying(marker: str) -> list[int]:
    """Processes whose environment holds `marker`: the demo's own children inherit it."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if marker.encode() in (entry / "environ").read_bytes():
                found.append(int(entry.name))
        except OSError:
            continue
    return found


def test_demo_runs_and_every_sample_reaches_the_subscriber():
    marker = f"QUARVEL_DEMO_TEST={uuid.uuid4().hex}"
    env = dict(os.environ)
    env["QUARVEL_DEMO_TEST"] = marker.split("=", 1)[1]
    result = subprocess.run([sys.executable, str(TOP / "examples" / "demo.py"), "--seconds", "3"],
                            capture_output=True, text=True, timeout=120, env=env, cwd=TOP)
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    received, published = map(int, re.search(
        r"Bridge stopped - Messages received: (\d+) - Messages published: (\d+)", output).groups())
    delivered = int(re.search(r"the NATS subscriber got (\d+) messages", output).group(1))
    assert received > 100 and received == published == delivered
    # The same samples as named values, from the sine pattern's layout.
    assert re.search(r"\|   values   conn=1 seq=\d+ sine_0=-?\d+ sine_1=-?\d+ .* sine_7=-?\d+\n", output), output
    assert processes_carrying(marker) == []
