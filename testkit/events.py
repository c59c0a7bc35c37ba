"""What the simulated adapter did, as one JSON object per event.

Events are kept in memory for the API and the control channel and, in the command form,
printed on standard output one line each, as they happen.
"""
from __future__ import annotations

import json
import threading
import time
from collections import deque
from typing import Callable

Sink = Callable[[dict], None]


class EventLog:
    def __init__(self, sink: Sink | None = None, keep: int = 10000) -> None:
        self._sink = sink
        self._events: deque[dict] = deque(maxlen=keep)
        self._lock = threading.Lock()  # the I/O and production threads both emit

    def emit(self, event: str, **fields) -> dict:
        record = {"event": event, "time": round(time.time(), 6), **fields}
        with self._lock:
            self._events.append(record)
            if self._sink is not None:
                self._sink(record)
        return record

    def events(self, kind: str | None = None) -> list[dict]:
        with self._lock:
            return [e for e in self._events if kind is None or e["event"] == kind]


def print_sink(stream) -> Sink:
    """A sink writing each event as one flushed JSON line; a closed stream is ignored."""

    def sink(record: dict) -> None:
        try:
            stream.write(json.dumps(record, separators=(",", ":")) + "\n")
            stream.flush()
        except (BrokenPipeError, ValueError):
            pass

    return sink
