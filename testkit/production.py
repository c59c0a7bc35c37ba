"""T->O production: one thread sends every connection's class-1 datagrams at its interval.

Long waits sleep; the last ~200 us spin while yielding the interpreter lock, so short
intervals keep their timing; a producer that fell behind sends its due datagrams back to back.
"""
from __future__ import annotations

import socket
import struct
import threading
import time
from typing import Callable

from .patterns import Pattern
from .wire import ITEM_CONNECTED_DATA, ITEM_SEQUENCED_ADDRESS

OFFSET_ENCAP_SEQ = 10
OFFSET_CIP_SEQ = 18
OFFSET_DATA = 20

_SPIN_NS = 200_000  # closer than this to the next datagram: spin
_SLEEP_MARGIN_NS = 80_000  # wake this early from a short sleep (timer slack)
_EVENT_WAIT_NS = 2_000_000  # further than this: wait on the wake event
_MAX_BURST = 64  # datagrams of one producer per pass when catching up
_RESYNC_NS = 200_000_000  # further behind than this: start afresh instead of bursting

_U32 = struct.Struct("<I")
_U16 = struct.Struct("<H")
_U64 = struct.Struct("<Q")


class Producer:
    """The T->O side of one connection: its datagram buffer, counters and schedule."""

    def __init__(self, connection_id: int, dest: tuple[str, int], period_ns: int,
                 pattern: Pattern, *, timestamp: bool = False, limit: int = 0) -> None:
        size = pattern.size
        if timestamp and size < 8:
            raise ValueError("the latency timestamp needs at least 8 data bytes")
        self.connection_id = connection_id
        self.dest = dest
        self.period_ns = max(1, period_ns)
        self.pattern = pattern
        self.timestamp = timestamp
        self.limit = limit  # 0: no limit
        self.buf = bytearray(OFFSET_DATA + size)
        struct.pack_into("<HHHIIHH", self.buf, 0, 2, ITEM_SEQUENCED_ADDRESS, 8, connection_id, 0,
                         ITEM_CONNECTED_DATA, 2 + size)
        self.seq = 0  # encapsulation sequence number of the last datagram
        self.cip_seq = 0
        self.sent = 0
        self.send_errors = 0
        self.resyncs = 0
        self.finished = False
        self.next_due = 0
        # On command: cycles left to skip (sent nowhere, their sequence counts used all the same),
        # every k-th cycle skipped (0: none), datagrams left that repeat the last sequence count.
        self.skip_left = 0
        self.skip_every = 0
        self.skip_phase = 0
        self.repeat_left = 0
        self.skipped = 0
        self.repeated = 0

    def to_json(self) -> dict:
        return {
            "dest": f"{self.dest[0]}:{self.dest[1]}",
            "period_ns": self.period_ns,
            "sent": self.sent,
            "send_errors": self.send_errors,
            "resyncs": self.resyncs,
            "encap_seq": self.seq,
            "cip_seq": self.cip_seq,
            "limit": self.limit,
            "finished": self.finished,
            "skipped": self.skipped,
            "repeated": self.repeated,
            "timestamp": self.timestamp,
            "pattern": self.pattern.to_json(),
        }


class ProductionEngine:
    """Owns the production thread. Producers are added and removed from other threads;
    once `remove` returns, the producer sends nothing more."""

    def __init__(self, sock: socket.socket, on_finished: Callable[[Producer], None]) -> None:
        self._sock = sock
        self._on_finished = on_finished
        self._producers: tuple[Producer, ...] = ()
        self._lock = threading.Lock()  # held while sending and while the set changes
        self._wake = threading.Event()
        self._stopping = False
        self._paused = False
        self._thread: threading.Thread | None = None

    @property
    def paused(self) -> bool:
        return self._paused

    def start(self) -> None:
        self._thread = threading.Thread(target=self._run, name="simplc-production", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._stopping = True
        self._wake.set()
        if self._thread is not None:
            self._thread.join()
            self._thread = None

    def add(self, producer: Producer) -> None:
        with self._lock:
            producer.next_due = time.perf_counter_ns()
            self._producers += (producer,)
        self._wake.set()

    def remove(self, producer: Producer) -> None:
        with self._lock:
            self._producers = tuple(p for p in self._producers if p is not producer)
        self._wake.set()

    def pause(self) -> None:
        with self._lock:
            self._paused = True
        self._wake.set()

    def resume(self) -> None:
        with self._lock:
            now = time.perf_counter_ns()
            for p in self._producers:
                p.next_due = now
            self._paused = False
        self._wake.set()

    def set_pattern(self, producer: Producer, pattern: Pattern) -> None:
        with self._lock:
            producer.pattern = pattern

    def skip(self, producer: Producer, cycles: int, every: int) -> None:
        """The next `cycles` cycles, and then every `every`-th one, are produced but not sent."""
        with self._lock:
            producer.skip_left, producer.skip_every, producer.skip_phase = cycles, every, 0

    def repeat(self, producer: Producer, count: int) -> None:
        """The next `count` datagrams carry the last sequence count again."""
        with self._lock:
            producer.repeat_left = count

    def send_extra(self, producer: Producer, build: Callable[[Producer], bytes],
                   sock: socket.socket | None = None) -> bytes:
        """Sends one datagram made from the producer's state, between two regular ones."""
        with self._lock:
            data = build(producer)
            (sock or self._sock).sendto(data, producer.dest)
            return data

    def _run(self) -> None:
        perf = time.perf_counter_ns
        sleep = time.sleep
        wake = self._wake
        while not self._stopping:
            wake.clear()
            producers = self._producers
            if self._paused or not producers:
                wake.wait()
                continue
            now = perf()
            wait = min(p.next_due for p in producers) - now
            if wait > _EVENT_WAIT_NS:
                wake.wait((wait - _EVENT_WAIT_NS // 2) / 1e9)
                continue
            if wait > _SPIN_NS:
                sleep((wait - _SLEEP_MARGIN_NS) / 1e9)
                continue
            if wait > 0:
                sleep(0)  # yields the interpreter lock to the other threads
                continue
            finished = []
            with self._lock:
                if self._paused:
                    continue
                for p in self._producers:
                    if p.next_due <= now and self._produce(p, now):
                        finished.append(p)
                if finished:
                    self._producers = tuple(p for p in self._producers if p not in finished)
            for p in finished:
                self._on_finished(p)

    @staticmethod
    def _skipping(p: Producer) -> bool:
        if p.skip_left:
            p.skip_left -= 1
            return True
        if p.skip_every:
            p.skip_phase += 1
            if p.skip_phase == p.skip_every:
                p.skip_phase = 0
                return True
        return False

    def _produce(self, p: Producer, now: int) -> bool:
        """Sends the producer's due datagrams; True when it reached its limit."""
        sendto = self._sock.sendto
        buf = p.buf
        dest = p.dest
        if now - p.next_due > _RESYNC_NS:
            p.resyncs += 1
            p.next_due = now
        burst = 0
        while p.next_due <= now and burst < _MAX_BURST:
            p.seq = (p.seq + 1) & 0xFFFFFFFF
            _U32.pack_into(buf, OFFSET_ENCAP_SEQ, p.seq)
            if p.sent and self._skipping(p):
                # A cycle with new data that never reaches the wire: its count is used up.
                p.cip_seq = (p.cip_seq + 1) & 0xFFFF
                p.skipped += 1
                p.next_due += p.period_ns
                continue
            # Cycle n goes out with sequence number n + 1; the first datagram is new data.
            changed = p.pattern.write(buf, OFFSET_DATA, p.seq - 1, now) or not (
                p.sent or p.send_errors)
            if p.timestamp:
                _U64.pack_into(buf, OFFSET_DATA, time.clock_gettime_ns(time.CLOCK_MONOTONIC))
                changed = True
            if p.repeat_left and p.sent:
                p.repeat_left -= 1
                p.repeated += 1
                changed = False
            if changed:
                p.cip_seq = (p.cip_seq + 1) & 0xFFFF
                _U16.pack_into(buf, OFFSET_CIP_SEQ, p.cip_seq)
            try:
                sendto(buf, dest)
                p.sent += 1
            except OSError:
                p.send_errors += 1
            p.next_due += p.period_ns
            burst += 1
            if p.limit and p.sent + p.send_errors >= p.limit:
                p.finished = True
                return True
        return False
