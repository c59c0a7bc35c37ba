"""Runs a Python snippet in a fresh interpreter that imports the same quarvel and testkit as the
calling test (its sys.path is handed down), for behaviour fixed at import or inherited by fork."""
import os
import subprocess
import sys


def run_python(code: str, *, env: dict[str, str | None] | None = None, args=(), timeout: float = 120.0
               ) -> subprocess.CompletedProcess:
    """`env` entries are added to this process's environment; a None value removes the name."""
    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = os.pathsep.join(path for path in sys.path if path)
    for name, value in (env or {}).items():
        if value is None:
            child_env.pop(name, None)
        else:
            child_env[name] = value
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          env=child_env, timeout=timeout)
