"""Datagrams from another host: a second network namespace, joined by a veth pair, sends the
PLC's datagrams (right connection ID, next sequence numbers, right size) from its own address.
The bridge drops every one and loses no regular sample."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from testkit.netns import namespaces_available

HERE = Path(__file__).resolve().parent


@pytest.mark.skipif(not namespaces_available(), reason="needs unshare --net (root or CAP_SYS_ADMIN)")
def test_datagrams_from_another_namespace_are_dropped():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [*sys.path])))
    done = subprocess.run(["unshare", "--net", sys.executable, str(HERE / "netns_foreign.py")],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["sent"] == 200
    assert "unknown source or connection ID from 10.231.0.2:" in result["warning"]
    assert result["running"] and result["reconnects"] == 0
    assert result["foreign_delivered"] == 0
    assert result["gaps"] == 0
    assert result["delivered"] == result["published"] == result["received"]
