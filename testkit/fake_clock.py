"""Time a test moves by hand, for the gateway's timing rules (restart back-off, start retries):
pass the clock where the code takes one, and its stop event where the code waits on one.

    clock = FakeClock()
    supervisor = Supervisor(path, plan, clock=clock)
    clock.advance(2.999)                     # nothing sleeps; decisions read clock()
    stop = clock.stop_event(on_wait=lambda now: ...)   # wait(s) moves the clock by s
"""
from __future__ import annotations

from typing import Callable

__all__ = ["FakeClock", "FakeStopEvent"]


class FakeClock:
    """A monotonic clock in seconds (as time.monotonic) that changes only when told."""

    def __init__(self, start: float = 1000.0):
        self.now = start

    def __call__(self) -> float:
        return self.now

    def advance(self, seconds: float) -> None:
        if seconds < 0:
            raise ValueError("a monotonic clock never goes back")
        self.now += seconds

    def stop_event(self, on_wait: Callable[[float], None] | None = None) -> "FakeStopEvent":
        return FakeStopEvent(self, on_wait)


class FakeStopEvent:
    """A stop event (is_set, set, wait) whose wait(timeout) lets `timeout` pass on the clock at
    once, then calls on_wait(now): where a test lets the world change between two attempts."""

    def __init__(self, clock: FakeClock, on_wait: Callable[[float], None] | None = None):
        self._clock, self._on_wait, self._set = clock, on_wait, False
        self.waits: list[float] = []  # every timeout waited, in order

    def is_set(self) -> bool:
        return self._set

    def set(self) -> None:
        self._set = True

    def wait(self, timeout: float) -> bool:
        if not self._set:
            self.waits.append(timeout)
            self._clock.advance(timeout)
            if self._on_wait is not None:
                self._on_wait(self._clock())
        return self._set
