"""A real NATS subscriber for Python tests and the demo: runs quarvel-natssub (nats.c) and
hands back every message's payload as bytes, exactly as the broker delivered it.

    with NatsSubscriber(server.url, "plc.data") as subscriber:   # returns once subscribed
        payload = subscriber.get(timeout=10)
        payloads = subscriber.collect(3)
        subscriber.wait_reconnected()                          # after a broker restart

The program is looked up in QUARVEL_NATSSUB, else in <build>/bin with the build directory from
QUARVEL_BUILD_DIR (default build) under the checkout.
"""
from __future__ import annotations

import os
import queue
import subprocess
import threading
import time
from pathlib import Path

__all__ = ["NatsSubscriber", "natssub_executable"]

_TOP = Path(__file__).resolve().parent.parent


def natssub_executable() -> Path:
    explicit = os.environ.get("QUARVEL_NATSSUB")
    if explicit:
        return Path(explicit)
    build_dir = Path(os.environ.get("QUARVEL_BUILD_DIR", "build"))
    if not build_dir.is_absolute():
        build_dir = _TOP / build_dir
    return build_dir / "bin" / "quarvel-natssub"


class NatsSubscriber:
    """Subscription to one subject; messages are kept in arrival order until taken."""

    def __init__(self, url: str, subject: str, *, executable: str | os.PathLike | None = None,
                 ready_timeout: float = 15.0, identity=()):
        self.url = url
        # The subscriber's own credentials: ["--creds", path], ["--tls-ca", path, ...] (see natssub).
        self._identity = [str(part) for part in identity]
        self.subject = subject
        self._executable = Path(executable) if executable else natssub_executable()
        self._ready_timeout = ready_timeout
        self._process: subprocess.Popen | None = None
        self._messages: queue.Queue[bytes] = queue.Queue()
        self._state = threading.Condition()
        self._ready = False
        self._ended = False
        self._reconnects = 0
        self._disconnects = 0
        self._stderr: list[str] = []
        self._threads: list[threading.Thread] = []

    def start(self) -> "NatsSubscriber":
        """Starts the program and returns once the server knows the subscription."""
        if not self._executable.exists():
            raise FileNotFoundError(f"{self._executable} not built (tools/build)")
        process = subprocess.Popen([str(self._executable), self.url, self.subject, *self._identity],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._process = process
        self._threads = [threading.Thread(target=self._read_stdout, args=(process.stdout,), daemon=True),
                         threading.Thread(target=self._read_stderr, args=(process.stderr,), daemon=True)]
        for thread in self._threads:
            thread.start()
        with self._state:
            ready = self._state.wait_for(lambda: self._ready or self._ended, timeout=self._ready_timeout)
        if not ready or not self._ready:
            self.stop()  # joins the readers, so the error text is complete
            raise RuntimeError(f"quarvel-natssub did not subscribe to {self.subject!r} at {self.url}: "
                               + " ".join(self._stderr))
        return self

    def get(self, timeout: float = 10.0) -> bytes:
        """The next payload; TimeoutError when none arrives within `timeout` seconds."""
        try:
            return self._messages.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError(f"no message on {self.subject!r} within {timeout} s") from None

    def collect(self, count: int, timeout: float = 10.0) -> list[bytes]:
        """The next `count` payloads, all within `timeout` seconds in total."""
        deadline = time.monotonic() + timeout
        payloads = []
        while len(payloads) < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"{len(payloads)} of {count} messages on {self.subject!r} within {timeout} s")
            payloads.append(self.get(timeout=remaining))
        return payloads

    def drain(self, window: float = 0.3) -> list[bytes]:
        """Every payload that arrives within `window` seconds (for checks that nothing came)."""
        deadline = time.monotonic() + window
        payloads = []
        while (remaining := deadline - time.monotonic()) > 0:
            try:
                payloads.append(self._messages.get(timeout=remaining))
            except queue.Empty:
                break
        return payloads

    @property
    def reconnects(self) -> int:
        with self._state:
            return self._reconnects

    def wait_reconnected(self, timeout: float = 30.0, *, after: int = 0) -> None:
        """Waits until the subscription is back after more than `after` reconnections."""
        with self._state:
            if not self._state.wait_for(lambda: self._reconnects > after, timeout=timeout):
                raise TimeoutError(f"subscriber not reconnected within {timeout} s")

    def stop(self) -> None:
        process, self._process = self._process, None
        if process is None:
            return
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for thread in self._threads:
            thread.join(timeout=5)

    def __enter__(self) -> "NatsSubscriber":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    def _read_stdout(self, stream) -> None:
        for raw in stream:
            line = raw.rstrip(b"\n")
            if line == b"READY":
                with self._state:
                    self._ready = True
                    self._state.notify_all()
            elif line == b"RECONNECTED":
                with self._state:
                    self._reconnects += 1
                    self._state.notify_all()
            elif line == b"DISCONNECTED":
                with self._state:
                    self._disconnects += 1
            else:
                self._messages.put(bytes.fromhex(line.decode("ascii")))
        with self._state:
            self._ended = True
            self._state.notify_all()

    def _read_stderr(self, stream) -> None:
        for raw in stream:
            self._stderr.append(raw.decode(errors="replace").rstrip())
