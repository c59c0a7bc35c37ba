"""The adapter's Message Router and Connection Manager: Forward Open and Close, the table of
class-1 connections, O->T consumption and the connection watchdog.

Runs on the adapter's I/O thread only; the production thread sees just the producers.
"""
from __future__ import annotations

import ipaddress
import random
import time
from collections import Counter
from typing import Callable

from . import statuses as st
from .device import DeviceConfig, admit
from .events import EventLog
from .forward_open import (
    TYPE_MULTICAST,
    SERVICE_FORWARD_CLOSE, SERVICE_FORWARD_OPEN, ForwardOpen, decode_forward_close,
    decode_forward_open, encode_forward_close_success, encode_forward_open_success,
    encode_reply, encode_triad_failure, triad_from,
)
from .io_connection import CLOSED, DROPPED, TIMED_OUT, IoConnection
from .patterns import PatternSpec
from .production import Producer, ProductionEngine
from .wire import (
    DEFAULT_IO_PORT, ITEM_SOCKADDR_O2T, ITEM_SOCKADDR_T2O, Reader, WireError,
    decode_io_datagram, decode_sockaddr, encode_sockaddr, hexstr,
)

CONNECTION_MANAGER_CLASS = 0x06
_MAX_TIMED_OUT_KEPT = 32

Items = list[tuple[int, bytes]]


def _request_path(r: Reader) -> tuple[int | None, int | None]:
    """Class and instance of a Message Router request path (8- or 16-bit logical segments)."""
    words = r.u8()
    path = r.raw(2 * words)
    cls = inst = None
    i = 0
    while i < len(path):
        seg = path[i]
        if seg in (0x20, 0x24):
            value, i = path[i + 1], i + 2
        elif seg in (0x21, 0x25) and i + 4 <= len(path):
            value, i = int.from_bytes(path[i + 2:i + 4], "little"), i + 4
        else:
            return None, None
        if seg in (0x20, 0x21):
            cls = value
        else:
            inst = value
    return cls, inst


class ConnectionManager:
    def __init__(self, device: DeviceConfig, engine: ProductionEngine, events: EventLog, *,
                 io_port: int, pattern: PatternSpec, timestamp: bool = False,
                 rate: float | None = None, count: int = 0, first_timeout_s: float = 10.0,
                 reply_t2o_api_us: int | None = None, multicast_group: str = "239.192.1.32",
                 multicast_port: int = DEFAULT_IO_PORT, produce_multicast: bool = False,
                 close_sessions_from: Callable[[str, str], None]) -> None:
        self.device = device
        self.engine = engine
        self.events = events
        self.io_port = io_port
        self.pattern = pattern
        self.timestamp = timestamp
        self.rate = rate
        self.count = count
        self.first_timeout_s = first_timeout_s
        self.reply_t2o_api_us = reply_t2o_api_us  # what the reply claims, whatever is produced
        self._close_sessions_from = close_sessions_from
        # Multicast T->O: each producing connection gets the next group from this one on; the
        # port is what the reply names (0 makes a reply no consumer can use).
        self._next_group = int(ipaddress.IPv4Address(multicast_group))
        self.multicast_port = multicast_port
        # Multicast leaves by the interface of a veth address; from loopback or a wildcard
        # address it could leave the host, so then the reply is given but nothing is produced.
        self.produce_multicast = produce_multicast
        self.connections: dict[int, IoConnection] = {}  # by O->T ID, live and timed out
        self.forward_opens: list[dict] = []
        self.forward_closes: list[dict] = []
        self.refusal: st.CipError | None = None
        self.o2t_unmatched: Counter[str] = Counter()
        self.closed_totals: Counter[str] = Counter()  # counters of connections gone
        self.new_incarnation()

    # -- identities -------------------------------------------------------------------
    def new_incarnation(self) -> None:
        """IDs after a restart never repeat those before it (like OpENer's incarnation)."""
        self._incarnation = random.randrange(1, 0x10000)
        self._id_counter = random.randrange(0x10000)

    def _new_connection_id(self) -> int:
        taken = {c.o2t_id for c in self.connections.values()} | {
            c.t2o_id for c in self.connections.values()}
        while True:
            self._id_counter = (self._id_counter + 1) & 0xFFFF
            cid = (self._incarnation << 16) | self._id_counter
            if cid not in taken:
                return cid

    @property
    def live(self) -> list[IoConnection]:
        return [c for c in self.connections.values() if c.live]

    # -- Message Router ---------------------------------------------------------------
    def request(self, request: bytes, items: Items, session: int, peer: tuple[str, int]
                ) -> tuple[bytes, Items, Callable[[], None] | None]:
        """Answers one unconnected request; returns the reply, reply items and an action
        to run once the reply is sent."""
        service = request[0] if request else 0
        try:
            r = Reader(request)
            service = r.u8()
            cls, inst = _request_path(r)
        except WireError:
            return encode_reply(service, st.GS_NOT_ENOUGH_DATA, (), b""), [], None
        if (cls, inst) != (CONNECTION_MANAGER_CLASS, 1):
            return encode_reply(service, st.GS_PATH_DESTINATION_UNKNOWN, (), b""), [], None
        body = request[r.pos:]
        if service == SERVICE_FORWARD_OPEN:
            return self._forward_open(body, items, session, peer)
        if service == SERVICE_FORWARD_CLOSE:
            return self._forward_close(body, session, peer), [], None
        return encode_reply(service, st.GS_SERVICE_NOT_SUPPORTED, (), b""), [], None

    def _forward_open(self, body: bytes, items: Items, session: int, peer: tuple[str, int]
                      ) -> tuple[bytes, Items, Callable[[], None] | None]:
        record: dict = {"peer": f"{peer[0]}:{peer[1]}", "session": f"0x{session:08X}",
                        "time": time.time(), "raw": hexstr(body)}
        fo: ForwardOpen | None = None
        try:
            fo = decode_forward_open(body)
            for item_type, data in items:
                if item_type == ITEM_SOCKADDR_O2T:
                    fo.sockaddr_o2t = decode_sockaddr(data)
                elif item_type == ITEM_SOCKADDR_T2O:
                    fo.sockaddr_t2o = decode_sockaddr(data)
            record.update(fo.to_json())
            if self.refusal is not None:
                refusal, self.refusal = self.refusal, None
                raise refusal
            point, path = admit(self.device, fo, self.live)
            record["path_decoded"] = path.to_json()
        except (st.CipError, WireError) as exc:
            error = exc if isinstance(exc, st.CipError) else st.CipError(
                st.GS_CONNECTION_FAILURE, st.EXT_INVALID_SEGMENT)
            triad = fo.triad if fo is not None else triad_from(body, 10)
            record["result"] = error.to_json()
            self._record(self.forward_opens, "forward_open", record)
            return encode_triad_failure(SERVICE_FORWARD_OPEN, error, triad), [], None

        # A timed-out connection of the same triad is taken over by the new one.
        for old in [c for c in self.connections.values() if c.triad == fo.triad]:
            self._forget(old, CLOSED)
        o2t_id = self._new_connection_id()
        o2t_api = fo.o2t_rpi_us
        if self.rate:
            period_ns = max(1, round(1e9 / self.rate))
            t2o_api = max(1, round(1e6 / self.rate))
        else:
            t2o_api = fo.t2o_rpi_us
            period_ns = t2o_api * 1000
        multicast = fo.t2o.type == TYPE_MULTICAST or self.device.t2o_multicast == "impose"
        shared = None
        if multicast:
            # The producer of a multicast connection chooses its ID, and its group and port,
            # whatever the request's T->O sockaddr item says. One stream per input point and
            # interval: a further consumer (an owner and its listen-only ones) joins it.
            shared = next((c for c in self.live if c.multicast and c.point.t2o == point.t2o
                           and c.t2o_api_us == t2o_api), None)
            if shared is not None:
                t2o_id, t2o_dest = shared.t2o_id, shared.t2o_dest
            else:
                t2o_id = self._new_connection_id()
                t2o_dest = (str(ipaddress.IPv4Address(self._next_group)), self.multicast_port)
                self._next_group += 1
            t2o_port = t2o_dest[1]
        else:
            t2o_id = fo.t2o_id or self._new_connection_id()
            t2o_port = DEFAULT_IO_PORT
            if fo.sockaddr_t2o is not None and fo.sockaddr_t2o.port:
                t2o_port = fo.sockaddr_t2o.port
            t2o_dest = (peer[0], t2o_port)
        conn = IoConnection(fo, point, o2t_id, t2o_id, peer, session, t2o_dest, o2t_api, t2o_api,
                            self.first_timeout_s)
        conn.multicast = multicast
        if shared is None:
            conn.producer = Producer(t2o_id, t2o_dest, period_ns, self.pattern.build(point.t2o_size),
                                     timestamp=self.timestamp, limit=self.count)
        self.connections[o2t_id] = conn
        if self.reply_t2o_api_us is not None:
            t2o_api = self.reply_t2o_api_us
        reply = encode_forward_open_success(o2t_id, t2o_id, fo.triad, o2t_api, t2o_api)
        producing = not multicast or (self.produce_multicast and ipaddress.IPv4Address(t2o_dest[0]).is_multicast)
        reply_items: Items = [(ITEM_SOCKADDR_O2T, encode_sockaddr(self.io_port))]
        if multicast:
            reply_items.append((ITEM_SOCKADDR_T2O, encode_sockaddr(t2o_port, t2o_dest[0])))
        elif fo.sockaddr_t2o is not None:
            reply_items.append((ITEM_SOCKADDR_T2O, encode_sockaddr(t2o_port)))  # echoed
        record["result"] = st.status_json(st.GS_SUCCESS) | {
            "o2t_id": f"0x{o2t_id:08X}", "t2o_id": f"0x{t2o_id:08X}",
            "o2t_api_us": o2t_api, "t2o_api_us": t2o_api,
            "t2o_dest": f"{t2o_dest[0]}:{t2o_dest[1]}", "o2t_port": self.io_port,
            "t2o_multicast": multicast,
            "t2o_produced": producing,
            "t2o_shared": shared is not None,
            "timeout_ms": conn.timeout_ns / 1e6,
        }
        self._record(self.forward_opens, "forward_open", record)

        def start_production() -> None:
            if producing and self.connections.get(o2t_id) is conn and conn.live and conn.producer:
                self.engine.add(conn.producer)

        return reply, reply_items, start_production

    def _forward_close(self, body: bytes, session: int, peer: tuple[str, int]) -> bytes:
        record: dict = {"peer": f"{peer[0]}:{peer[1]}", "session": f"0x{session:08X}",
                        "time": time.time(), "raw": hexstr(body)}
        try:
            fc = decode_forward_close(body)
            record.update(fc.to_json())
            conn = next((c for c in self.connections.values() if c.triad == fc.triad), None)
            if conn is None:
                raise st.CipError(st.GS_CONNECTION_FAILURE, st.EXT_CONNECTION_NOT_FOUND)
            if peer[0] != conn.originator[0]:
                raise st.CipError(st.GS_PRIVILEGE_VIOLATION)
        except st.CipError as error:
            record["result"] = error.to_json()
            self._record(self.forward_closes, "forward_close", record)
            return encode_triad_failure(SERVICE_FORWARD_CLOSE, error, triad_from(body, 2))
        record["result"] = st.status_json(st.GS_SUCCESS) | {
            "o2t_id": f"0x{conn.o2t_id:08X}", "t2o_id": f"0x{conn.t2o_id:08X}",
            "state_before": conn.state,
        }
        self._forget(conn, CLOSED)
        self._record(self.forward_closes, "forward_close", record)
        return encode_forward_close_success(fc.triad)

    def _record(self, table: list[dict], event: str, record: dict) -> None:
        table.append(record)
        self.events.emit(event, **record)

    # -- connection ends --------------------------------------------------------------
    def _hand_over(self, conn: IoConnection) -> bool:
        """A multicast stream outlives the connection that started it: another consumer of the
        same group takes it over. True when one did."""
        heir = next((c for c in self.live if c is not conn and c.multicast and c.producer is None
                     and c.t2o_dest == conn.t2o_dest), None)
        if heir is None or conn.producer is None:
            return False
        heir.producer, conn.producer = conn.producer, None
        return True

    def _forget(self, conn: IoConnection, state: str) -> None:
        if conn.producer is not None and not self._hand_over(conn):
            self.engine.remove(conn.producer)
        conn.state = state
        self.connections.pop(conn.o2t_id, None)
        self.closed_totals["o2t_accepted"] += conn.accepted
        for reason, n in conn.rejected.items():
            self.closed_totals["o2t_rejected_" + reason] += n
        if conn.producer is not None:
            self.closed_totals["t2o_sent"] += conn.producer.sent

    def drop_all(self) -> int:
        """Forgets every connection without a word to anyone."""
        conns = list(self.connections.values())
        for conn in conns:
            self._forget(conn, DROPPED)
        return len(conns)

    def production_finished(self, producer: Producer) -> None:
        conn = next((c for c in self.connections.values() if c.producer is producer), None)
        if conn is not None:
            self.events.emit("production_done", o2t_id=f"0x{conn.o2t_id:08X}",
                             t2o_id=f"0x{conn.t2o_id:08X}", sent=producer.sent,
                             send_errors=producer.send_errors)

    # -- O->T and the watchdog --------------------------------------------------------
    def on_o2t(self, data: bytes, source: tuple[str, int], now_ns: int) -> None:
        try:
            dgram = decode_io_datagram(data)
        except WireError:
            self.o2t_unmatched["malformed"] += 1
            return
        conn = self.connections.get(dgram.connection_id)
        if conn is None:
            self.o2t_unmatched["unknown_id"] += 1
            return
        if conn.consume(source[0], dgram, now_ns) is None and conn.accepted == 1:
            self.events.emit("o2t_first", o2t_id=f"0x{conn.o2t_id:08X}",
                             source=f"{source[0]}:{source[1]}", encap_seq=dgram.encap_seq,
                             size=len(dgram.payload))

    def next_deadline_ns(self) -> int | None:
        deadlines = [c.deadline_ns for c in self.connections.values() if c.live]
        return min(deadlines) if deadlines else None

    def check_timeouts(self, now_ns: int) -> None:
        for conn in [c for c in self.connections.values() if c.live and now_ns >= c.deadline_ns]:
            conn.state = TIMED_OUT
            if conn.producer is not None and not self._hand_over(conn):
                self.engine.remove(conn.producer)
            self.events.emit("connection_timeout", o2t_id=f"0x{conn.o2t_id:08X}",
                             t2o_id=f"0x{conn.t2o_id:08X}", originator=conn.originator[0],
                             o2t_accepted=conn.accepted, timeout_ms=conn.timeout_ns / 1e6,
                             t2o_sent=conn.producer.sent if conn.producer else 0)
            # Devices drop the originator's sessions too, once it holds no live connection.
            ip = conn.originator[0]
            if not any(c.live and c.originator[0] == ip for c in self.connections.values()):
                self._close_sessions_from(ip, "connection timeout")
        timed_out = [c for c in self.connections.values() if c.state == TIMED_OUT]
        for conn in timed_out[:max(0, len(timed_out) - _MAX_TIMED_OUT_KEPT)]:
            self._forget(conn, TIMED_OUT)

    # -- observation ------------------------------------------------------------------
    def stats(self) -> dict:
        totals = Counter(self.closed_totals)
        for conn in self.connections.values():
            totals["o2t_accepted"] += conn.accepted
            for reason, n in conn.rejected.items():
                totals["o2t_rejected_" + reason] += n
            if conn.producer is not None:
                totals["t2o_sent"] += conn.producer.sent
        for reason, n in self.o2t_unmatched.items():
            totals["o2t_rejected_" + reason] += n
        return {
            "o2t_accepted": totals.pop("o2t_accepted", 0),
            "t2o_sent": totals.pop("t2o_sent", 0),
            "o2t_rejected": {k.removeprefix("o2t_rejected_"): v for k, v in sorted(totals.items())},
            "forward_opens": len(self.forward_opens),
            "forward_closes": len(self.forward_closes),
            "live_connections": len(self.live),
            "connections": [c.to_json() for c in self.connections.values()],
        }
