"""Each bridge's received total at steps of ten seconds over the last ten minutes: its sample rate
over the last minute for `status` and /status, and the rates of the status page's sparkline."""
from __future__ import annotations

from collections import deque

STEP_S = 10.0
# Ten minutes of steps, and the point that opens the first of them.
KEPT_STEPS = 60
RATE_WINDOW_S = 60.0


class RateHistory:
    """Fed by the supervisor's loop with (monotonic time, received total); time is a parameter,
    so that tests drive it with a clock of their own."""

    def __init__(self) -> None:
        self._points: deque[tuple[float, int]] = deque(maxlen=KEPT_STEPS + 1)
        self._latest: tuple[float, int] | None = None

    def take(self, now: float, total: int) -> None:
        self._latest = (now, total)
        if not self._points or now - self._points[-1][0] >= STEP_S:
            self._points.append((now, total))

    def rate(self) -> float | None:
        """Samples per second over the last minute (over what there is of it when the bridge is
        younger); None before two readings STEP_S apart."""
        if self._latest is None:
            return None
        now, total = self._latest
        oldest = next(((t, n) for t, n in self._points if now - t <= RATE_WINDOW_S + STEP_S / 2), None)
        if oldest is None or now - oldest[0] < STEP_S / 2:
            return None
        return max(total - oldest[1], 0) / (now - oldest[0])

    def steps(self) -> list[float]:
        """Samples per second in each step kept, oldest first (at most KEPT_STEPS)."""
        points = list(self._points)
        return [max(b[1] - a[1], 0) / (b[0] - a[0]) for a, b in zip(points, points[1:])]
