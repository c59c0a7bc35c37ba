"""What every campaign needs: the module on the path, the process's own resource figures,
the bridge's log lines (file descriptor 2) in a file, and polling with a deadline."""
from __future__ import annotations

import ctypes
import gc
import json
import os
import re
import socket
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]


def use_built_module() -> None:
    """Makes the module of QUARVEL_BUILD_DIR (default build) and the test kit importable,
    as tests/conftest.py does for the tests."""
    if not os.environ.get("QUARVEL_USE_INSTALLED"):
        build_dir = Path(os.environ.get("QUARVEL_BUILD_DIR", "build"))
        if not build_dir.is_absolute():
            build_dir = TOP / build_dir
        if str(build_dir / "python") not in sys.path:
            sys.path.insert(0, str(build_dir / "python"))
    if str(TOP) not in sys.path:
        sys.path.insert(0, str(TOP))


use_built_module()


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                 "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _MallInfo2


@dataclass(frozen=True)
class Figures:
    """One look at the process: open descriptors, threads, resident memory and the C heap in use."""
    fds: int
    threads: int
    rss_kib: int
    heap_bytes: int

    @staticmethod
    def now() -> "Figures":
        rss = 0
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        info = _libc.mallinfo2()
        return Figures(fds=len(os.listdir("/proc/self/fd")), threads=len(os.listdir("/proc/self/task")),
                       rss_kib=rss, heap_bytes=info.uordblks + info.hblkhd)


@dataclass
class Growth:
    """Figures at the start of the measured cycles, at their end, and the most seen between."""
    first: Figures
    last: Figures
    peak_fds: int
    peak_threads: int

    @staticmethod
    def start() -> "Growth":
        gc.collect()
        first = Figures.now()
        return Growth(first, first, first.fds, first.threads)

    def sample(self) -> None:
        gc.collect()
        self.last = Figures.now()
        self.peak_fds = max(self.peak_fds, self.last.fds)
        self.peak_threads = max(self.peak_threads, self.last.threads)

    def as_dict(self) -> dict:
        return {
            "fds_first": self.first.fds, "fds_last": self.last.fds, "fds_peak": self.peak_fds,
            "threads_first": self.first.threads, "threads_last": self.last.threads,
            "threads_peak": self.peak_threads,
            "rss_growth_kib": self.last.rss_kib - self.first.rss_kib,
            "heap_growth_bytes": self.last.heap_bytes - self.first.heap_bytes,
        }


class LogLines:
    """The bridge's log lines as they come, from wherever `_pull` reads them. Positions (mark,
    since) count every line ever read; only the latest lines are kept in memory, so that a long
    campaign's own memory stays flat. Counts per level cover every line."""

    KEEP = 1000

    def __init__(self):
        self._partial = ""
        self._lines: list[str] = []
        self._first = 0  # position of self._lines[0]
        self._levels: dict[str, int] = {}

    def _pull(self) -> str:
        raise NotImplementedError

    def _read(self) -> None:
        text = self._pull()
        if not text:
            return
        *complete, self._partial = (self._partial + text).split("\n")
        for line in complete:
            if line.startswith("[") and "]" in line:
                level = line[1:line.index("]")]
                self._levels[level] = self._levels.get(level, 0) + 1
        self._lines += complete
        if len(self._lines) > 2 * self.KEEP:
            drop = len(self._lines) - self.KEEP
            del self._lines[:drop]
            self._first += drop

    def since(self, position: int = 0) -> list[str]:
        """The kept lines from `position` on."""
        self._read()
        return self._lines[max(position - self._first, 0):]

    def mark(self) -> int:
        self._read()
        return self._first + len(self._lines)

    def count(self, pattern: str, since: int = 0) -> int:
        regex = re.compile(pattern)
        return sum(1 for line in self.since(since) if regex.search(line))

    def wait_for(self, pattern: str, timeout: float = 30.0, since: int = 0) -> str:
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for line in self.since(since):
                if regex.search(line):
                    return line
            if time.monotonic() > deadline:
                tail = "\n".join(self.since(since)[-30:])
                raise TimeoutError(f"no log line matching {pattern!r} within {timeout} s; last lines:\n{tail}")
            time.sleep(0.02)

    def levels(self) -> dict[str, int]:
        """Lines per level ("INFO", "WARNING", ...) since the log began."""
        self._read()
        return dict(self._levels)


class StderrLog(LogLines):
    """Sends file descriptor 2 (where the bridge logs) to a file while active, and reads it.

        with StderrLog() as log:
            mark = log.mark()
            ...
            log.wait_for(r"Reconnect attempt 1", since=mark)
    """

    def __init__(self, keep: str | os.PathLike | None = None):
        super().__init__()
        self._keep = keep
        self._file = None
        self._saved = -1
        self._offset = 0

    def __enter__(self) -> "StderrLog":
        self._file = open(self._keep, "w+b") if self._keep else tempfile.TemporaryFile("w+b")
        sys.stderr.flush()
        self._saved = os.dup(2)
        os.dup2(self._file.fileno(), 2)
        return self

    def __exit__(self, *exc_info) -> None:
        sys.stderr.flush()
        os.dup2(self._saved, 2)
        os.close(self._saved)
        self._read()
        self._file.close()

    def _pull(self) -> str:
        if self._file is None or self._file.closed:
            return ""
        chunks = []
        while chunk := os.pread(self._file.fileno(), 1 << 16, self._offset):
            self._offset += len(chunk)
            chunks.append(chunk)
        return b"".join(chunks).decode(errors="replace")


def take_all(subscriber) -> list[bytes]:
    """Every payload the subscriber holds now, without waiting."""
    payloads = []
    while True:
        try:
            payloads.append(subscriber.get(timeout=0))
        except TimeoutError:
            return payloads


def settle(subscriber, quiet: float = 0.5, timeout: float = 30.0) -> list[bytes]:
    """Payloads until none has arrived for `quiet` seconds."""
    payloads = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        more = subscriber.drain(window=quiet)
        if not more:
            break
        payloads += more
    return payloads


def counter_data(cycle: int, size: int) -> bytes:
    """What the simulated PLC's counter pattern sends in production cycle `cycle`."""
    head = (cycle & 0xFFFFFFFF).to_bytes(4, "little")
    return (head + bytes((cycle + i) & 0xFF for i in range(4, size)))[:size]


def is_counter_sample(payload: bytes, size: int) -> bool:
    """A binary payload (sequence, data) whose data is a counter-pattern cycle, unaltered."""
    data = payload[2:]
    return len(data) == size and data == counter_data(int.from_bytes(data[:4], "little"), size)


def wait_until(condition, timeout: float = 30.0, what: str = "condition", interval: float = 0.01) -> float:
    """Polls `condition` until it holds; returns the seconds it took."""
    started = time.monotonic()
    deadline = started + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)
    return time.monotonic() - started


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("0.0.0.0", 0))
        return probe.getsockname()[1]


def campaign_plc(**options):
    """The simulated PLC for campaigns (see CampaignPlc), on a free loopback address."""
    from testkit.simplc_process import pick_address
    options.setdefault("address", pick_address())
    return CampaignPlc(**options)


def _campaign_plc_class():
    from testkit.simplc_process import SimPlcProcess

    class CampaignPlc(SimPlcProcess):
        """The simulated PLC keeping only its first event lines: a campaign of thousands of
        Forward Opens would otherwise grow this process's memory with their decoded events."""

        KEPT_EVENTS = 100

        def _read_stdout(self) -> None:
            for line in self.proc.stdout:
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                with self._cond:
                    if len(self._events) < self.KEPT_EVENTS:
                        self._events.append(event)
                    self._cond.notify_all()
            with self._cond:
                self._cond.notify_all()

    return CampaignPlc


CampaignPlc = _campaign_plc_class()


def live_connections(plc) -> list[dict]:
    """The simulated PLC's established connections (it keeps timed-out ones for their Forward Close)."""
    return [c for c in plc.state()["connections"] if c["state"] == "established"]


def make_bridge(plc_address: str, nats_url: str, subject: str, **kwargs):
    """A bridge with the campaigns' defaults: 8 data bytes every 10 ms, loss after 640 ms."""
    import quarvel
    kwargs.setdefault("t2o_size", 8)
    kwargs.setdefault("rpi", 10_000)
    kwargs.setdefault("port", free_udp_port())
    kwargs.setdefault("connection_timeout_multiplier", 4)
    return quarvel.Quarvel(plc_address, nats_url, subject, **kwargs)


def print_figures(title: str, figures: dict) -> None:
    print(f"== {title}")
    width = max(len(key) for key in figures)
    for key, value in figures.items():
        if isinstance(value, float):
            value = f"{value:.3f}"
        print(f"  {key:<{width}}  {value}")
    sys.stdout.flush()
