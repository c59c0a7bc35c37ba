"""The local stream watched from a thread of its own: its state read every few seconds for
/metrics, the samples it dropped by its limits counted and told in the log, and whether it answers
at all for /readyz. Never holds up the supervisor's loop or the endpoint: they read the last view."""
from __future__ import annotations

import threading
from dataclasses import dataclass
from typing import Any

from quarvel_gateway import log, store
from quarvel_gateway.store_table import StorePlan

# A stream that fills drops samples at every poll: a line every poll says how many so far.
POLL_INTERVAL_S = 5.0


@dataclass(frozen=True)
class StoreView:
    """What /metrics and /readyz show of the store: the last state read (None before the first
    answer) and why it does not answer now (None while it does)."""
    stream: str
    dropped: int | None = None
    messages: int | None = None
    bytes: int | None = None
    problem: str | None = None


class DroppedCount:
    """Samples the stream removed by its limits. A limits stream removes only its oldest messages
    (by age or by size) and the gateway removes none, so everything before its first sequence
    number is what it dropped. Counted on across a stream created anew (its sequence starts over).
    What the state cannot tell apart from a drop: messages an operator purged (counted) or deleted
    from the head of the stream (counted); one deleted further on moves nothing and is not counted."""

    def __init__(self) -> None:
        self.total: int | None = None
        self._base = 0  # what earlier incarnations of the stream dropped
        self._seen = 0  # the current one's first_seq - 1 at the last poll
        self._created: str | None = None

    def take(self, first_seq: int, created: str | None) -> int:
        """The count after a poll that found `first_seq` in a stream created at `created`."""
        current = max(first_seq - 1, 0)
        if self.total is not None and (created != self._created or current < self._seen):
            self._base += self._seen
        self._seen, self._created = current, created
        self.total = self._base + current
        return self.total


class StoreWatch:
    def __init__(self, plan: StorePlan, nats_options: dict[str, Any], *, interval: float = POLL_INTERVAL_S):
        self.plan = plan
        self._options = nats_options
        self._interval = interval
        self._lock = threading.Lock()
        self._view = StoreView(plan.stream)
        self._dropped = DroppedCount()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="store", daemon=True)

    def view(self) -> StoreView:
        with self._lock:
            return self._view

    def start(self) -> None:
        self._thread.start()

    def close(self, wait: float = 0.0) -> None:
        """Ends the polling, waiting up to `wait` seconds for a request under way (which ends by
        its own bound anyway, its outcome unused)."""
        self._stop.set()
        if wait and self._thread.is_alive():
            self._thread.join(wait)

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                self.poll()
            except Exception as error:  # noqa: BLE001 (the watch must outlive a reply it did not expect)
                log.error("gateway", f"Store stream {self.plan.stream}: poll failed: {type(error).__name__}: {error}")
            self._stop.wait(self._interval)

    def poll(self) -> None:
        name = self.plan.stream
        try:
            state = store.state(self.plan, self._options)
            if self._stop.is_set():
                return  # replaced or stopped meanwhile: another watch speaks for the store now
        except store.StoreUnreachable as error:
            if self._stop.is_set():
                return
            with self._lock:
                was, self._view = self._view, StoreView(name, self._view.dropped, self._view.messages,
                                                        self._view.bytes, f"unreachable: {error}")
            if was.problem is None:
                log.warning("gateway", f"Store stream {name} does not answer: {error}")
            return
        before = self._dropped.total
        dropped = self._dropped.take(int(state.get("first_seq", 0)), state.get("created"))
        with self._lock:
            was, self._view = self._view, StoreView(name, dropped, int(state.get("messages", 0)),
                                                    int(state.get("bytes", 0)))
        if was.problem is not None:
            log.info("gateway", f"Store stream {name} answers again")
        if before is not None and dropped > before:
            log.warning("gateway", f"Store stream {name} full: oldest samples dropped count={dropped}")
