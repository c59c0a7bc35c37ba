"""Forward Open (0x54) and Forward Close (0x4E) requests decoded field by field, and their replies.

Decoding checks only the layout (lengths, segment syntax); whether the device accepts the
connection is decided in `device.py`.
"""
from __future__ import annotations

from dataclasses import dataclass, field

from . import statuses as st
from .wire import Reader, SockaddrInfo, Writer, WireError, hexstr

SERVICE_FORWARD_OPEN = 0x54
SERVICE_LARGE_FORWARD_OPEN = 0x5B
SERVICE_FORWARD_CLOSE = 0x4E

FORWARD_OPEN_FIXED_SIZE = 36  # up to and including the path size byte
FORWARD_CLOSE_FIXED_SIZE = 12

TYPE_NULL, TYPE_MULTICAST, TYPE_POINT_TO_POINT = 0, 1, 2
_TYPE_NAMES = {0: "null", 1: "multicast", 2: "point-to-point", 3: "reserved"}
_PRIORITY_NAMES = {0: "low", 1: "high", 2: "scheduled", 3: "urgent"}
_TRIGGER_NAMES = {0: "cyclic", 1: "change-of-state", 2: "application"}

Triad = tuple[int, int, int]  # connection serial, originator vendor, originator serial


@dataclass(frozen=True)
class NetworkParams:
    """The 16-bit network connection parameters of one direction."""

    raw: int

    @property
    def size(self) -> int:
        return self.raw & 0x01FF

    @property
    def variable(self) -> bool:
        return bool(self.raw & 0x0200)

    @property
    def priority(self) -> int:
        return (self.raw >> 10) & 0x3

    @property
    def type(self) -> int:
        return (self.raw >> 13) & 0x3

    @property
    def redundant_owner(self) -> bool:
        return bool(self.raw & 0x8000)

    def to_json(self) -> dict:
        return {
            "raw": f"0x{self.raw:04X}",
            "size": self.size,
            "type": _TYPE_NAMES[self.type],
            "priority": _PRIORITY_NAMES[self.priority],
            "fixed": not self.variable,
            "redundant_owner": self.redundant_owner,
        }


@dataclass(frozen=True)
class ElectronicKey:
    vendor: int
    device_type: int
    product_code: int
    major: int  # without the compatibility bit
    minor: int
    compatible: bool

    def to_json(self) -> dict:
        return {
            "vendor": self.vendor, "device_type": self.device_type,
            "product_code": self.product_code, "major": self.major, "minor": self.minor,
            "compatibility": self.compatible,
        }


@dataclass
class ConnectionPath:
    """An application connection path: [port] [key] class [config instance] points [data]."""

    port_segments: list[tuple[int, bytes]] = field(default_factory=list)
    key: ElectronicKey | None = None
    class_id: int | None = None
    config_instance: int | None = None
    points: list[int] = field(default_factory=list)
    network_segments: list[tuple[int, int]] = field(default_factory=list)
    data: bytes | None = None

    def to_json(self) -> dict:
        return {
            "port_segments": [[port, hexstr(link)] for port, link in self.port_segments],
            "key": self.key.to_json() if self.key else None,
            "class": self.class_id,
            "config_instance": self.config_instance,
            "connection_points": list(self.points),
            "network_segments": [[seg, value] for seg, value in self.network_segments],
            "data": hexstr(self.data) if self.data is not None else None,
        }


def _logical_value(path: bytes, i: int, fmt: int) -> tuple[int, int]:
    """Value of a logical segment whose type byte is at i; returns (value, next index)."""
    if fmt == 0:
        return path[i + 1], i + 2
    if fmt == 1:  # pad byte, then 16 bits
        return int.from_bytes(path[i + 2:i + 4], "little"), i + 4
    if fmt == 2:  # pad byte, then 32 bits
        return int.from_bytes(path[i + 2:i + 6], "little"), i + 6
    raise st.CipError(st.GS_CONNECTION_FAILURE, st.EXT_INVALID_SEGMENT)


def parse_connection_path(path: bytes) -> ConnectionPath:
    """Parses a connection path as an adapter does; a bad path raises CipError."""
    bad_segment = st.CipError(st.GS_CONNECTION_FAILURE, st.EXT_INVALID_SEGMENT)
    out = ConnectionPath()
    i = 0
    try:
        while i < len(path):
            b = path[i]
            kind = b & 0xE0
            if kind == 0x00:  # port segment
                if out.class_id is not None:
                    raise st.CipError(st.GS_PATH_SEGMENT_ERROR)
                port = b & 0x0F
                start = i
                i += 1
                if b & 0x10:
                    link_size = path[i]
                    i += 1
                else:
                    link_size = 1
                if port == 0x0F:
                    port = int.from_bytes(path[i:i + 2], "little")
                    i += 2
                link = path[i:i + link_size]
                if len(link) != link_size:
                    raise bad_segment
                i += link_size
                if (i - start) % 2:
                    i += 1  # pad to a whole word
                out.port_segments.append((port, bytes(link)))
            elif kind == 0x20:  # logical segment
                ltype = (b >> 2) & 0x7
                fmt = b & 0x3
                if ltype == 5:  # special: electronic key
                    if fmt != 0 or path[i + 1] != 4 or len(path) < i + 10:
                        raise bad_segment
                    r = Reader(path, i + 2)
                    vendor, dev_type, product = r.u16(), r.u16(), r.u16()
                    major, minor = r.u8(), r.u8()
                    out.key = ElectronicKey(vendor, dev_type, product, major & 0x7F, minor,
                                            bool(major & 0x80))
                    i += 10
                    continue
                if i + {0: 2, 1: 4, 2: 6}.get(fmt, 0) > len(path):
                    raise bad_segment
                value, i = _logical_value(path, i, fmt)
                if ltype == 0:  # class
                    if out.class_id is not None:
                        raise st.CipError(st.GS_PATH_SEGMENT_ERROR)
                    out.class_id = value
                elif ltype in (1, 3):  # instance / connection point
                    if out.class_id is None:
                        raise bad_segment
                    if out.data is not None or len(out.points) == 2:
                        raise st.CipError(st.GS_PATH_SEGMENT_ERROR)
                    if ltype == 1 and out.config_instance is None and not out.points:
                        out.config_instance = value
                    else:
                        out.points.append(value)
                else:
                    raise st.CipError(st.GS_PATH_SEGMENT_ERROR)
            elif kind == 0x40:  # network segment: one value byte
                if b not in (0x41, 0x42, 0x43) or i + 2 > len(path):
                    raise bad_segment
                out.network_segments.append((b, path[i + 1]))
                i += 2
            elif b == 0x80:  # simple data segment: configuration data
                words = path[i + 1]
                data = path[i + 2:i + 2 + 2 * words]
                if len(data) != 2 * words or out.data is not None:
                    raise bad_segment
                out.data = bytes(data)
                i += 2 + 2 * words
            else:  # symbolic and other segments: not supported for connection points
                raise bad_segment
    except IndexError:
        raise bad_segment from None
    if out.class_id is None:
        raise bad_segment
    return out


@dataclass
class ForwardOpen:
    priority_tick: int
    timeout_ticks: int
    o2t_id: int
    t2o_id: int
    serial: int
    vendor: int
    originator_serial: int
    multiplier: int
    reserved: bytes
    o2t_rpi_us: int
    o2t: NetworkParams
    t2o_rpi_us: int
    t2o: NetworkParams
    transport: int
    path_words: int
    path: bytes
    sockaddr_o2t: SockaddrInfo | None = None
    sockaddr_t2o: SockaddrInfo | None = None

    @property
    def triad(self) -> Triad:
        return (self.serial, self.vendor, self.originator_serial)

    def to_json(self) -> dict:
        return {
            "priority_tick": self.priority_tick,
            "tick_time": self.priority_tick & 0x0F,
            "timeout_ticks": self.timeout_ticks,
            "o2t_id": f"0x{self.o2t_id:08X}",
            "t2o_id": f"0x{self.t2o_id:08X}",
            "serial": f"0x{self.serial:04X}",
            "vendor": self.vendor,
            "originator_serial": f"0x{self.originator_serial:08X}",
            "multiplier": self.multiplier,
            "o2t_rpi_us": self.o2t_rpi_us,
            "o2t_params": self.o2t.to_json(),
            "t2o_rpi_us": self.t2o_rpi_us,
            "t2o_params": self.t2o.to_json(),
            "transport": f"0x{self.transport:02X}",
            "transport_class": self.transport & 0x0F,
            "trigger": _TRIGGER_NAMES.get((self.transport >> 4) & 0x7, "reserved"),
            "direction": "server" if self.transport & 0x80 else "client",
            "path_words": self.path_words,
            "path": hexstr(self.path),
            "sockaddr_o2t": self.sockaddr_o2t.to_json() if self.sockaddr_o2t else None,
            "sockaddr_t2o": self.sockaddr_t2o.to_json() if self.sockaddr_t2o else None,
        }


def decode_forward_open(body: bytes) -> ForwardOpen:
    """The Forward Open body after the Message Router header; wrong lengths give 0x13/0x15."""
    if len(body) < FORWARD_OPEN_FIXED_SIZE:
        raise st.CipError(st.GS_NOT_ENOUGH_DATA)
    r = Reader(body)
    fo = ForwardOpen(
        priority_tick=r.u8(), timeout_ticks=r.u8(), o2t_id=r.u32(), t2o_id=r.u32(),
        serial=r.u16(), vendor=r.u16(), originator_serial=r.u32(), multiplier=r.u8(),
        reserved=r.raw(3), o2t_rpi_us=r.u32(), o2t=NetworkParams(r.u16()),
        t2o_rpi_us=r.u32(), t2o=NetworkParams(r.u16()), transport=r.u8(),
        path_words=r.u8(), path=b"",
    )
    expected = FORWARD_OPEN_FIXED_SIZE + 2 * fo.path_words
    if len(body) < expected:
        raise st.CipError(st.GS_NOT_ENOUGH_DATA)
    if len(body) > expected:
        raise st.CipError(st.GS_TOO_MUCH_DATA)
    fo.path = r.raw(2 * fo.path_words)
    return fo


@dataclass
class ForwardClose:
    priority_tick: int
    timeout_ticks: int
    serial: int
    vendor: int
    originator_serial: int
    path_words: int
    reserved: int
    path: bytes

    @property
    def triad(self) -> Triad:
        return (self.serial, self.vendor, self.originator_serial)

    def to_json(self) -> dict:
        return {
            "priority_tick": self.priority_tick,
            "timeout_ticks": self.timeout_ticks,
            "serial": f"0x{self.serial:04X}",
            "vendor": self.vendor,
            "originator_serial": f"0x{self.originator_serial:08X}",
            "path_words": self.path_words,
            "path": hexstr(self.path),
        }


def decode_forward_close(body: bytes) -> ForwardClose:
    if len(body) < FORWARD_CLOSE_FIXED_SIZE:
        raise st.CipError(st.GS_NOT_ENOUGH_DATA)
    r = Reader(body)
    fc = ForwardClose(r.u8(), r.u8(), r.u16(), r.u16(), r.u32(), r.u8(), r.u8(), b"")
    expected = FORWARD_CLOSE_FIXED_SIZE + 2 * fc.path_words
    if len(body) < expected:
        raise st.CipError(st.GS_NOT_ENOUGH_DATA)
    if len(body) > expected:
        raise st.CipError(st.GS_TOO_MUCH_DATA)
    fc.path = r.raw(2 * fc.path_words)
    return fc


def triad_from(body: bytes, offset: int) -> Triad:
    """Best-effort triad of a request too short or too odd to decode (zeros where missing)."""
    chunk = (bytes(body[offset:offset + 8]) + bytes(8))[:8]
    r = Reader(chunk)
    return (r.u16(), r.u16(), r.u32())


def encode_reply(service: int, general: int, words: tuple[int, ...], body: bytes) -> bytes:
    """Message Router reply: service | 0x80, reserved, status, additional status words, data."""
    w = Writer().u8(service | 0x80).u8(0).u8(general).u8(len(words))
    for word in words:
        w.u16(word)
    return w.raw(body).bytes()


def encode_forward_open_success(o2t_id: int, t2o_id: int, triad: Triad, o2t_api_us: int,
                                t2o_api_us: int) -> bytes:
    serial, vendor, orig = triad
    w = Writer().u32(o2t_id).u32(t2o_id).u16(serial).u16(vendor).u32(orig)
    w.u32(o2t_api_us).u32(t2o_api_us).u8(0).u8(0)  # no application reply
    return encode_reply(SERVICE_FORWARD_OPEN, st.GS_SUCCESS, (), w.bytes())


def encode_triad_failure(service: int, error: st.CipError, triad: Triad,
                         remaining_path_words: int = 0) -> bytes:
    """Failure reply of Forward Open or Forward Close: status, triad, remaining path size."""
    serial, vendor, orig = triad
    body = Writer().u16(serial).u16(vendor).u32(orig).u8(remaining_path_words).u8(0).bytes()
    return encode_reply(service, error.general, error.words, body)


def encode_forward_close_success(triad: Triad) -> bytes:
    serial, vendor, orig = triad
    body = Writer().u16(serial).u16(vendor).u32(orig).u8(0).u8(0).bytes()
    return encode_reply(SERVICE_FORWARD_CLOSE, st.GS_SUCCESS, (), body)


__all__ = [
    "ConnectionPath", "ElectronicKey", "ForwardClose", "ForwardOpen", "NetworkParams",
    "WireError", "decode_forward_close", "decode_forward_open", "parse_connection_path",
]
