"""A quarvel bridge in a child process, for tests and benchmarks whose faults could hang the bridge
or hold the interpreter lock: the test runner keeps its own interpreter and can always kill it.

    with BridgeProcess(plc.address, nats_url, "plant.line1", rpi=1000) as bridge:
        bridge.counts()             # {"received": .., "published": .., "reconnects": .., "running": ..}
        bridge.wait_log(r"NATS reconnected")
        seconds = bridge.stop()     # how long stop() took in the child
        bridge.log                  # the bridge's log lines so far, "[LEVEL] text"

Run as a program it is the child: it reads one command per line ("counts", "health", "start", "stop",
"quit") and answers each with one JSON line. The module comes from <build>/python as in the tests.
"""
from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

__all__ = ["BridgeProcess"]

_TOP = Path(__file__).resolve().parent.parent


def _build_python_dir() -> Path:
    build_dir = Path(os.environ.get("QUARVEL_BUILD_DIR", "build"))
    if not build_dir.is_absolute():
        build_dir = _TOP / build_dir
    return build_dir / "python"


class BridgeProcess:
    """One bridge; keyword arguments are the constructor's (rpi, t2o_size, port, ...), `nats_options`
    those of configure_nats (paths as str), `values` those of configure_values, `ledger_subject`
    configure_ledger's subject."""

    def __init__(self, plc_address: str, nats_url: str, subject: str, *, env: dict | None = None,
                 start_timeout: float = 60.0, nats_options: dict | None = None, **kwargs):
        self._arguments = dict(plc_address=plc_address, nats_url=nats_url, nats_subject=subject, **kwargs)
        if nats_options:
            # Paths as text; flags and numbers (acknowledged, ack_timeout) as they are.
            self._arguments["nats_options"] = {
                key: value if isinstance(value, (bool, int, float)) or value is None else str(value)
                for key, value in nats_options.items()}
        self._env = env
        self._start_timeout = start_timeout
        self._process: subprocess.Popen | None = None
        self._lines: list[tuple[float, str]] = []
        self._replies: list[dict] = []
        self._state = threading.Condition()
        self._commanding = threading.Lock()  # one command at a time: replies are matched by order
        self._readers: list[threading.Thread] = []

    @property
    def log(self) -> list[str]:
        with self._state:
            return [line for _, line in self._lines]

    def log_since(self, moment: float) -> list[str]:
        """Lines that arrived at or after `moment` (time.monotonic())."""
        with self._state:
            return [line for stamp, line in self._lines if stamp >= moment]

    def start(self) -> "BridgeProcess":
        """Launches the child and starts the bridge; RuntimeError with the log if start() fails."""
        reply = self.launch()
        if not reply.get("started"):
            self.close()
            raise RuntimeError("bridge did not start:\n" + "\n".join(self.log[-30:]))
        return self

    def launch(self) -> dict:
        """Launches the child and calls start() once; the child stays, whatever start() did. The
        reply: {"started": bool}, or {"raised": "Type: text"} when start() raised."""
        env = dict(os.environ if self._env is None else self._env)
        env["PYTHONPATH"] = os.pathsep.join([str(_build_python_dir()), str(_TOP), env.get("PYTHONPATH", "")])
        self._process = subprocess.Popen([sys.executable, "-m", "testkit.bridge_process", json.dumps(self._arguments)],
                                         cwd=_TOP, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, bufsize=1)
        self._readers = [threading.Thread(target=self._read_replies, daemon=True),
                         threading.Thread(target=self._read_log, daemon=True)]
        for reader in self._readers:
            reader.start()
        return self._command("start", self._start_timeout)

    @property
    def pid(self) -> int | None:
        """The child's process id (for its CPU time)."""
        return self._process.pid if self._process is not None else None

    def start_again(self) -> dict:
        """start() once more in the same child, after stop(): {"started": bool} or {"raised": ...}."""
        return self._command("start", self._start_timeout)

    def counts(self, timeout: float = 30.0) -> dict:
        return self._command("counts", timeout)

    def health(self, timeout: float = 30.0) -> dict:
        return self._command("health", timeout)

    def stop(self, timeout: float = 120.0) -> float:
        """Stops the bridge and returns how long stop() took, in seconds."""
        return self._command("stop", timeout)["seconds"]

    def wait_log(self, pattern: str, timeout: float = 30.0, since: float = 0.0) -> str:
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._state:
            while True:
                for stamp, line in self._lines:
                    if stamp >= since and regex.search(line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"no bridge log line matching {pattern!r} within {timeout} s:\n"
                                         + "\n".join(line for _, line in self._lines[-40:]))
                self._state.wait(remaining)

    def close(self) -> None:
        process, self._process = self._process, None
        if process is None:
            return
        try:
            process.stdin.write("quit\n")
            process.stdin.flush()
            process.wait(timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            process.kill()
            process.wait()
        for reader in self._readers:
            reader.join(timeout=5)

    def __enter__(self) -> "BridgeProcess":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.close()

    def _command(self, command: str, timeout: float) -> dict:
        with self._commanding:
            return self._command_alone(command, timeout)

    def _command_alone(self, command: str, timeout: float) -> dict:
        if self._process is None:
            raise RuntimeError(f"bridge process not running for {command!r}")
        with self._state:
            expected = len(self._replies) + 1
        self._process.stdin.write(command + "\n")
        self._process.stdin.flush()
        with self._state:
            if not self._state.wait_for(lambda: len(self._replies) >= expected or self._process is None
                                        or self._process.poll() is not None, timeout=timeout):
                raise TimeoutError(f"bridge process did not answer {command!r} within {timeout} s")
            if len(self._replies) < expected:
                raise RuntimeError(f"bridge process ended during {command!r}:\n" + "\n".join(self.log[-30:]))
            return self._replies[expected - 1]

    def _read_replies(self) -> None:
        for line in self._process.stdout:
            with self._state:
                self._replies.append(json.loads(line))
                self._state.notify_all()
        with self._state:
            self._state.notify_all()

    def _read_log(self) -> None:
        for line in self._process.stderr:
            with self._state:
                self._lines.append((time.monotonic(), line.rstrip("\n")))
                self._state.notify_all()


class ReceiveWatch:
    """Polls the bridge's received counter: the longest time it stood still is the longest the
    worker thread stopped draining the PLC's datagrams."""

    def __init__(self, bridge: "BridgeProcess", period: float = 0.05):
        self.longest = 0.0
        self._bridge = bridge
        self._period = period
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        last_value, since = None, time.monotonic()
        while not self._stop.wait(self._period):
            try:
                value = self._bridge.counts(timeout=5)["received"]
            except (TimeoutError, RuntimeError, OSError):
                return
            now = time.monotonic()
            if value != last_value:
                last_value, since = value, now
            self.longest = max(self.longest, now - since)

    def finish(self) -> float:
        self._stop.set()
        self._thread.join()
        return self.longest


def _child(arguments: dict) -> None:
    import quarvel

    nats_options = arguments.pop("nats_options", None)
    values = arguments.pop("values", None)
    ledger = arguments.pop("ledger_subject", None)
    bridge = quarvel.Quarvel(**arguments)
    if nats_options:
        bridge.configure_nats(**nats_options)
    if values:
        bridge.configure_values(**values)
    if ledger is not None:
        bridge.configure_ledger(ledger)

    def answer(value: dict) -> None:
        sys.stdout.write(json.dumps(value) + "\n")
        sys.stdout.flush()

    for line in sys.stdin:
        command = line.strip()
        if command == "start":
            try:
                answer({"started": bridge.start()})
            except Exception as error:  # noqa: BLE001  (reported to the test, which judges it)
                answer({"raised": f"{type(error).__name__}: {error}"})
        elif command == "counts":
            # Published first: a sample counts as received before it counts as published, so this
            # order never shows more published than received while samples flow.
            published = bridge.get_published_count()
            answer({"received": bridge.get_received_count(), "published": published,
                    "reconnects": bridge.get_reconnect_count(), "running": bridge.is_running()})
        elif command == "health":
            answer(bridge.health())
        elif command == "stop":
            began = time.monotonic()
            bridge.stop()
            answer({"seconds": time.monotonic() - began})
        elif command == "quit":
            break
    del bridge


if __name__ == "__main__":
    _child(json.loads(sys.argv[1]))
