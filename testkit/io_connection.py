"""One class-1 connection held by the adapter: its identity, its O->T consumption and watchdog.

An O->T datagram counts only when it comes from the originator's address with the O->T
connection ID, the announced size and a newer encapsulation sequence number; only such
a datagram reloads the watchdog.
"""
from __future__ import annotations

import time
from collections import Counter

from .device import ConnectionPoint, RUN_IDLE_HEADER_SIZE, SEQ_COUNT_SIZE
from .forward_open import ForwardOpen, Triad
from .production import Producer
from .wire import IoDatagram, seq32_newer

ESTABLISHED = "established"
TIMED_OUT = "timed_out"
CLOSED = "closed"
DROPPED = "dropped"


class IoConnection:
    def __init__(self, fo: ForwardOpen, point: ConnectionPoint, o2t_id: int, t2o_id: int,
                 originator: tuple[str, int], session: int, t2o_dest: tuple[str, int],
                 o2t_api_us: int, t2o_api_us: int, first_timeout_s: float) -> None:
        self.triad: Triad = fo.triad
        self.point = point
        self.o2t_id = o2t_id
        self.t2o_id = t2o_id
        self.originator = originator  # TCP peer of the session that opened it
        self.session = session
        self.t2o_dest = t2o_dest
        self.o2t_api_us = o2t_api_us
        self.t2o_api_us = t2o_api_us
        self.multiplier = fo.multiplier
        self.state = ESTABLISHED
        self.opened_ns = time.monotonic_ns()
        self.timeout_ns = o2t_api_us * 1000 * (4 << fo.multiplier)
        # Before the first O->T datagram the CIP initial value applies when it is longer.
        self.deadline_ns = self.opened_ns + max(self.timeout_ns, int(first_timeout_s * 1e9))
        self.last_seq: int | None = None
        self.last_cip_seq: int | None = None
        self.run_idle: int | None = None
        self.accepted = 0
        self.rejected: Counter[str] = Counter()
        self.producer: Producer | None = None  # None for a consumer of another's multicast stream
        self.multicast = False

    @property
    def live(self) -> bool:
        return self.state == ESTABLISHED

    def consume(self, source_ip: str, dgram: IoDatagram, now_ns: int) -> str | None:
        """Takes one O->T datagram for this connection; returns why it was refused, or None."""
        if self.state != ESTABLISHED:
            reason = "not_established"
        elif source_ip != self.originator[0]:
            reason = "wrong_source"
        elif len(dgram.payload) != self.point.o2t_connection_size:
            reason = "wrong_size"
        elif self.last_seq is not None and not seq32_newer(dgram.encap_seq, self.last_seq):
            reason = "stale_seq"
        else:
            self.last_seq = dgram.encap_seq
            self.last_cip_seq = int.from_bytes(dgram.payload[:2], "little")
            if self.point.o2t_run_idle:
                header = dgram.payload[SEQ_COUNT_SIZE:SEQ_COUNT_SIZE + RUN_IDLE_HEADER_SIZE]
                self.run_idle = int.from_bytes(header, "little")
            self.accepted += 1
            self.deadline_ns = now_ns + self.timeout_ns
            return None
        self.rejected[reason] += 1
        return reason

    def to_json(self) -> dict:
        serial, vendor, orig = self.triad
        return {
            "state": self.state,
            "triad": {"serial": f"0x{serial:04X}", "vendor": vendor,
                      "originator_serial": f"0x{orig:08X}"},
            "o2t_id": f"0x{self.o2t_id:08X}",
            "t2o_id": f"0x{self.t2o_id:08X}",
            "originator": f"{self.originator[0]}:{self.originator[1]}",
            "session": f"0x{self.session:08X}",
            "t2o_dest": f"{self.t2o_dest[0]}:{self.t2o_dest[1]}",
            "t2o_multicast": self.multicast,
            "o2t_api_us": self.o2t_api_us,
            "t2o_api_us": self.t2o_api_us,
            "multiplier": self.multiplier,
            "timeout_ms": self.timeout_ns / 1e6,
            "point": self.point.to_json(),
            "o2t_accepted": self.accepted,
            "o2t_rejected": dict(self.rejected),
            "o2t_last_seq": self.last_seq,
            "o2t_last_cip_seq": self.last_cip_seq,
            "run_idle": self.run_idle,
            "t2o": self.producer.to_json() if self.producer else None,
        }
