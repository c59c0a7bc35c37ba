"""A tiny EtherNet/IP originator on raw sockets, for the simulator's tests and benchmark.

Deliberately spelled out with struct, byte by byte, and sharing no code with the simulator,
so a layout mistake on one side cannot hide behind the same mistake on the other.
"""
from __future__ import annotations

import itertools
import socket
import struct
import threading
import time
from dataclasses import dataclass, field

CM_PATH = bytes([0x20, 0x06, 0x24, 0x01])  # Connection Manager, instance 1
VENDOR = 342
ORIGINATOR_SERIAL = 0x12345
_serials = itertools.count(0x4000)


def assembly_path(config: int, o2t: int, t2o: int) -> bytes:
    return bytes([0x20, 0x04, 0x24, config, 0x2C, o2t, 0x2C, t2o])


def sockaddr_item(item_type: int, port: int, address: str = "0.0.0.0") -> bytes:
    data = struct.pack(">hH4s8x", 2, port, socket.inet_aton(address))
    return struct.pack("<HH", item_type, len(data)) + data


def forward_open_body(*, serial: int, t2o_id: int, path: bytes, o2t_params: int = 0x4806,
                      t2o_params: int = 0x4822, rpi_us: int = 20000, t2o_rpi_us: int | None = None,
                      multiplier: int = 5, vendor: int = VENDOR,
                      originator_serial: int = ORIGINATOR_SERIAL, o2t_id: int = 0,
                      transport: int = 0x01, tick: int = 0x0A, ticks: int = 0x05,
                      path_words: int | None = None) -> bytes:
    """Forward Open service data, after the 0x54 request header."""
    words = len(path) // 2 if path_words is None else path_words
    return struct.pack("<BBIIHHIB3xIHIHBB", tick, ticks, o2t_id, t2o_id, serial, vendor,
                       originator_serial, multiplier, rpi_us, o2t_params,
                       rpi_us if t2o_rpi_us is None else t2o_rpi_us, t2o_params, transport,
                       words) + path


def forward_close_body(*, serial: int, path: bytes, vendor: int = VENDOR,
                       originator_serial: int = ORIGINATOR_SERIAL) -> bytes:
    return struct.pack("<BBHHIBx", 0x0A, 0x05, serial, vendor, originator_serial,
                       len(path) // 2) + path


@dataclass
class CipReply:
    encap_status: int
    service: int = 0
    general: int = 0
    words: list[int] = field(default_factory=list)
    data: bytes = b""
    items: dict[int, bytes] = field(default_factory=dict)
    item_order: list[int] = field(default_factory=list)
    trailing: bytes = b""  # after the items the count declares

    @property
    def extended(self) -> int | None:
        return self.words[0] if self.words else None


@dataclass
class Opened:
    """What a successful Forward Open granted."""

    o2t_id: int
    t2o_id: int
    o2t_api_us: int
    t2o_api_us: int
    o2t_dest: tuple[str, int]
    serial: int
    path: bytes
    vendor: int = VENDOR
    originator_serial: int = ORIGINATOR_SERIAL


@dataclass
class T2O:
    connection_id: int
    encap_seq: int
    cip_seq: int
    data: bytes
    source: tuple[str, int]
    received_ns: int


def parse_t2o(datagram: bytes, source: tuple[str, int], now_ns: int = 0) -> T2O:
    count, t1, l1, conn_id, seq, t2, l2 = struct.unpack_from("<HHHIIHH", datagram)
    if (count, t1, l1, t2) != (2, 0x8002, 8, 0x00B1) or l2 != len(datagram) - 18 or l2 < 2:
        raise ValueError(f"not a class-1 datagram: {datagram.hex(' ')}")
    cip_seq = struct.unpack_from("<H", datagram, 18)[0]
    return T2O(conn_id, seq, cip_seq, bytes(datagram[20:]), source, now_ns)


class Originator:
    """One TCP connection (session) to the target plus one UDP socket for class-1 I/O,
    both bound to `local_ip` so tests can appear as different hosts on loopback."""

    def __init__(self, target: str, encap_port: int = 44818, *, local_ip: str = "127.0.0.1",
                 udp_port: int = 0, timeout: float = 5.0) -> None:
        self.target = target
        self.local_ip = local_ip
        self.timeout = timeout
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.settimeout(timeout)
        self.tcp.bind((local_ip, 0))
        self.tcp.connect((target, encap_port))
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.udp.bind((local_ip, udp_port))
        self.udp_port = self.udp.getsockname()[1]
        self.session = 0
        self._context = itertools.count(1)
        self._o2t_seq: dict[int, int] = {}
        self._heartbeat_stop = threading.Event()
        self._heartbeat_threads: list[threading.Thread] = []

    def close(self) -> None:
        self.stop_heartbeats()
        self.tcp.close()
        self.udp.close()

    def __enter__(self) -> Originator:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- encapsulation ----------------------------------------------------------------
    def send_encap(self, command: int, body: bytes = b"", *, session: int | None = None,
                   status: int = 0, options: int = 0, context: bytes | None = None) -> bytes:
        ctx = context if context is not None else struct.pack("<Q", next(self._context))
        msg = struct.pack("<HHII8sI", command, len(body), self.session if session is None else session,
                          status, ctx, options) + body
        self.tcp.sendall(msg)
        return ctx

    def recv_encap(self, timeout: float | None = None) -> tuple[tuple, bytes]:
        """(command, length, session, status, context, options), body."""
        self.tcp.settimeout(self.timeout if timeout is None else timeout)
        header = self._recv_exact(24)
        fields = struct.unpack("<HHII8sI", header)
        return fields, self._recv_exact(fields[1])

    def _recv_exact(self, n: int) -> bytes:
        buf = b""
        while len(buf) < n:
            chunk = self.tcp.recv(n - len(buf))
            if not chunk:
                raise ConnectionError("target closed the TCP connection")
            buf += chunk
        return buf

    def register(self, version: int = 1, flags: int = 0) -> tuple[tuple, bytes]:
        self.send_encap(0x65, struct.pack("<HH", version, flags), session=0)
        header, body = self.recv_encap()
        if header[3] == 0:
            self.session = header[2]
        return header, body

    def unregister(self) -> None:
        self.send_encap(0x66)

    def nop(self, data: bytes = b"") -> None:
        self.send_encap(0x00, data)

    def send_rr_data(self, cip: bytes, extra_items: bytes = b"", n_extra: int = 0,
                     session: int | None = None) -> CipReply:
        cpf = struct.pack("<HHHHH", 2 + n_extra, 0x0000, 0, 0x00B2, len(cip)) + cip + extra_items
        self.send_encap(0x6F, struct.pack("<IH", 0, 0) + cpf, session=session)
        header, body = self.recv_encap()
        reply = CipReply(encap_status=header[3])
        if header[3] != 0 or not body:
            return reply
        count = struct.unpack_from("<H", body, 6)[0]
        pos = 8
        for _ in range(count):
            item_type, length = struct.unpack_from("<HH", body, pos)
            reply.items[item_type] = body[pos + 4:pos + 4 + length]
            reply.item_order.append(item_type)
            pos += 4 + length
        reply.trailing = body[pos:]
        mr = reply.items[0x00B2]
        reply.service, _, reply.general, n_words = struct.unpack_from("<BBBB", mr)
        reply.words = list(struct.unpack_from(f"<{n_words}H", mr, 4))
        reply.data = mr[4 + 2 * n_words:]
        return reply

    # -- connections ------------------------------------------------------------------
    def forward_open_raw(self, body: bytes, *, t2o_port: int | None = None) -> CipReply:
        items = b"" if t2o_port is None else sockaddr_item(0x8001, t2o_port)
        return self.send_rr_data(bytes([0x54, 0x02]) + CM_PATH + body, items,
                                 0 if t2o_port is None else 1)

    def forward_open(self, path: bytes, *, t2o_size: int, o2t_size: int = 6,
                     rpi_us: int = 20000, multiplier: int = 5, serial: int | None = None,
                     t2o_id: int | None = None, send_t2o_port: bool = True,
                     **fields) -> tuple[CipReply, Opened | None]:
        """Opens with the bridge's parameters (sizes are full connection sizes); the T->O
        sockaddr item names this originator's UDP port unless told not to."""
        serial = next(_serials) if serial is None else serial
        t2o_id = (0x20000000 | serial) if t2o_id is None else t2o_id
        body = forward_open_body(serial=serial, t2o_id=t2o_id, path=path,
                                 o2t_params=0x4800 | o2t_size, t2o_params=0x4800 | t2o_size,
                                 rpi_us=rpi_us, multiplier=multiplier, **fields)
        reply = self.forward_open_raw(body, t2o_port=self.udp_port if send_t2o_port else None)
        if reply.encap_status != 0 or reply.general != 0:
            return reply, None
        o2t_id, t2o_id, _, _, _, o2t_api, t2o_api = struct.unpack_from("<IIHHIII", reply.data)
        o2t_port = 2222
        if 0x8000 in reply.items:
            o2t_port = struct.unpack_from(">H", reply.items[0x8000], 2)[0]
        return reply, Opened(o2t_id, t2o_id, o2t_api, t2o_api, (self.target, o2t_port), serial,
                             path, fields.get("vendor", VENDOR),
                             fields.get("originator_serial", ORIGINATOR_SERIAL))

    def forward_close(self, opened: Opened) -> CipReply:
        body = forward_close_body(serial=opened.serial, path=opened.path, vendor=opened.vendor,
                                  originator_serial=opened.originator_serial)
        return self.send_rr_data(bytes([0x4E, 0x02]) + CM_PATH + body)

    # -- class-1 I/O ------------------------------------------------------------------
    def send_o2t(self, opened: Opened, payload: bytes, *, seq: int | None = None,
                 connection_id: int | None = None, sock: socket.socket | None = None) -> int:
        """One O->T datagram; payload is the connected data (sequence count first)."""
        if seq is None:
            seq = self._o2t_seq.get(opened.o2t_id, 0) + 1
        self._o2t_seq[opened.o2t_id] = seq
        datagram = struct.pack("<HHHIIHH", 2, 0x8002, 8,
                               opened.o2t_id if connection_id is None else connection_id, seq,
                               0x00B1, len(payload)) + payload
        (sock or self.udp).sendto(datagram, opened.o2t_dest)
        return seq

    def heartbeat(self, opened: Opened, run_idle: bool = True) -> int:
        seq = self._o2t_seq.get(opened.o2t_id, 0) + 1
        payload = struct.pack("<H", seq & 0xFFFF) + (struct.pack("<I", 1) if run_idle else b"")
        return self.send_o2t(opened, payload, seq=seq)

    def start_heartbeats(self, opened: Opened, interval_s: float | None = None,
                         run_idle: bool = True) -> None:
        """Sends heartbeats from a thread every O->T API (or interval_s) until stopped."""
        interval = interval_s if interval_s is not None else opened.o2t_api_us / 1e6

        def run() -> None:
            next_at = time.monotonic()
            while not self._heartbeat_stop.is_set():
                try:
                    self.heartbeat(opened, run_idle)
                except OSError:
                    return
                next_at += interval
                self._heartbeat_stop.wait(max(0.0, next_at - time.monotonic()))

        self._heartbeat_stop.clear()
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        self._heartbeat_threads.append(thread)

    def stop_heartbeats(self) -> None:
        self._heartbeat_stop.set()
        for thread in self._heartbeat_threads:
            thread.join()
        self._heartbeat_threads.clear()

    def recv_t2o(self, timeout: float = 5.0) -> T2O:
        self.udp.settimeout(timeout)
        data, source = self.udp.recvfrom(65535)
        return parse_t2o(data, source, time.clock_gettime_ns(time.CLOCK_MONOTONIC))

    def recv_raw(self, timeout: float = 5.0) -> tuple[bytes, tuple[str, int]]:
        self.udp.settimeout(timeout)
        return self.udp.recvfrom(65535)

    def drain(self, quiet_s: float = 0.05) -> int:
        """Discards queued datagrams until none arrives for quiet_s; returns how many."""
        n = 0
        self.udp.settimeout(quiet_s)
        try:
            while True:
                self.udp.recvfrom(65535)
                n += 1
        except (socket.timeout, TimeoutError):
            return n
