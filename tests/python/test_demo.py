"""The README's demo runs to the end by itself: samples flow, counts agree, nothing is left behind."""
import os
import re
import subprocess
import sys
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]


def test_demo_runs_and_every_sample_reaches_the_subscriber():
    result = subprocess.run([sys.executable, str(TOP / "examples" / "demo.py"), "--seconds", "3"],
                            capture_output=True, text=True, timeout=120, env=dict(os.environ), cwd=TOP)
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    received, published = map(int, re.search(
        r"Bridge stopped - Messages received: (\d+) - Messages published: (\d+)", output).groups())
    delivered = int(re.search(r"the NATS subscriber got (\d+) messages", output).group(1))
    assert received > 100 and received == published == delivered
    leftovers = subprocess.run(["pgrep", "-f", "testkit.simplc|quarvel-natssub"], capture_output=True, text=True)
    assert leftovers.stdout.strip() == "", leftovers.stdout
