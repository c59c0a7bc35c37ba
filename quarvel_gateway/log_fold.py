"""A bridge's log through an outage: the module writes its reconnect cycle every 3 s for as long as
the PLC is away (and a line per refused sample while NATS is), which the supervisor folds into the
first failure, a reminder a minute with the count, and one warning when the bridge recovers."""
from __future__ import annotations

import re
import threading
from dataclasses import dataclass

ERROR, WARNING, INFO = 1, 2, 3
REMINDER_EVERY_S = 60.0

# The module's own lines (texts of the worker's reconnect loop and of the NATS connection).
_EIP_LOST = re.compile(r"EIP connection lost, attempting reconnection\.\.\.")
_EIP_CYCLE = re.compile(r"Reconnect attempt \d+\.\.\.|Connecting to EIP PLC: .*")
_EIP_CAUSE = re.compile(r"Exception initializing EIP: .*")
_EIP_FAILED = re.compile(r"Reconnect attempt (\d+) failed, retrying in \d+s\.\.\.")
_EIP_BACK = re.compile(r"Reconnected successfully \(attempt (\d+)\)")
_WORKER_END = re.compile(r"Worker thread finishing")
_NATS_LOST = re.compile(r"NATS connection lost, reconnecting and buffering samples\.\.\."
                        r"|NATS connection closed by the client library: .*")
# The first refused sample of a run, then the count of the others (a line a minute and at its end).
_NATS_REFUSED = re.compile(r"Failed to publish data to NATS(?: count=(\d+))?")
_NATS_CAUSE = re.compile(r"Error publishing to NATS: .*|No active NATS connection")
_NATS_BACK = re.compile(r"NATS reconnected: .*|New NATS connection made")


@dataclass
class _Outage:
    since: float
    last_line: float
    count: int = 0
    cause: str | None = None


class OutageFold:
    """Takes one bridge's lines as (level, text) and gives back those to write, in order.
    tick() gives the reminder of an outage that writes nothing meanwhile (NATS)."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._plc: _Outage | None = None
        self._nats: _Outage | None = None

    def take(self, level: int, text: str, now: float) -> list[tuple[int, str]]:
        with self._lock:
            return self._plc_line(level, text, now) if self._plc_line_applies(text) \
                else self._nats_line(level, text, now)

    def tick(self, now: float) -> list[tuple[int, str]]:
        with self._lock:
            nats = self._nats
            if nats is None or now - nats.last_line < REMINDER_EVERY_S:
                return []
            nats.last_line = now
            return [(WARNING, f"NATS still down: down_s={now - nats.since:.0f} "
                              f"samples_not_published={nats.count}")]

    # -- the PLC's side ---------------------------------------------------------------------
    def _plc_line_applies(self, text: str) -> bool:
        return (_EIP_LOST.fullmatch(text) is not None or _WORKER_END.fullmatch(text) is not None
                or (self._plc is not None and any(p.fullmatch(text) for p in
                                                  (_EIP_CYCLE, _EIP_CAUSE, _EIP_FAILED, _EIP_BACK))))

    def _plc_line(self, level: int, text: str, now: float) -> list[tuple[int, str]]:
        if _EIP_LOST.fullmatch(text):
            self._plc = _Outage(since=now, last_line=now)
            return [(level, text)]
        if _WORKER_END.fullmatch(text):
            self._plc = self._nats = None
            return [(level, text)]
        outage = self._plc
        if back := _EIP_BACK.fullmatch(text):
            self._plc = None
            return [(level, text), (WARNING, f"PLC connection back after {back[1]} attempts, "
                                             f"{now - outage.since:.0f} s after it was lost")]
        first = outage.count == 0
        if _EIP_CAUSE.fullmatch(text):
            # the first cause and each change of it are shown: only the same failure is folded
            shown = text != outage.cause
            outage.cause = text
            return [(level, text)] if shown else []
        if failed := _EIP_FAILED.fullmatch(text):
            outage.count = int(failed[1])
            if first:
                return [(level, text)]
            if now - outage.last_line >= REMINDER_EVERY_S:
                outage.last_line = now
                return [(WARNING, f"PLC still unreachable: attempts={outage.count} "
                                  f"down_s={now - outage.since:.0f}")]
            return []
        return [(level, text)] if first else []  # the attempt's own "Reconnect attempt", "Connecting"

    # -- the NATS side ----------------------------------------------------------------------
    def _nats_line(self, level: int, text: str, now: float) -> list[tuple[int, str]]:
        if _NATS_LOST.fullmatch(text):
            if self._nats is None:
                self._nats = _Outage(since=now, last_line=now)
            return [(level, text)]
        outage = self._nats
        if outage is None:
            return [(level, text)]
        if _NATS_BACK.fullmatch(text):
            self._nats = None
            return [(level, text), (WARNING, f"NATS back after {now - outage.since:.0f} s: "
                                             f"samples_not_published={outage.count}")]
        if refused := _NATS_REFUSED.fullmatch(text):
            first = outage.count == 0
            outage.count += int(refused[1] or 1)
            return [(level, text)] if first else []
        if _NATS_CAUSE.fullmatch(text):
            shown = text != outage.cause
            outage.cause = text
            return [(level, text)] if shown else []
        return [(level, text)]
