"""Byte layouts of EtherNet/IP as the simulated adapter reads and writes them.

All CIP and encapsulation fields are little-endian and go through Reader/Writer; the one
big-endian structure on the wire, the sockaddr info item, has its own pair of functions.
"""
from __future__ import annotations

import socket
import struct
from dataclasses import dataclass

ENCAP_HEADER_SIZE = 24
ENCAP_PROTOCOL_VERSION = 1

# Encapsulation commands
CMD_NOP = 0x0000
CMD_LIST_SERVICES = 0x0004
CMD_LIST_IDENTITY = 0x0063
CMD_LIST_INTERFACES = 0x0064
CMD_REGISTER_SESSION = 0x0065
CMD_UNREGISTER_SESSION = 0x0066
CMD_SEND_RR_DATA = 0x006F
CMD_SEND_UNIT_DATA = 0x0070

# Common Packet Format item types
ITEM_NULL_ADDRESS = 0x0000
ITEM_IDENTITY = 0x000C
ITEM_CONNECTED_ADDRESS = 0x00A1
ITEM_CONNECTED_DATA = 0x00B1
ITEM_UNCONNECTED_DATA = 0x00B2
ITEM_LIST_SERVICES = 0x0100
ITEM_SOCKADDR_O2T = 0x8000
ITEM_SOCKADDR_T2O = 0x8001
ITEM_SEQUENCED_ADDRESS = 0x8002

DEFAULT_IO_PORT = 2222


class WireError(ValueError):
    """A message that does not have the layout it claims."""


class Reader:
    """Little-endian reader over one message; running short raises WireError."""

    __slots__ = ("_data", "pos")

    def __init__(self, data: bytes | bytearray | memoryview, pos: int = 0) -> None:
        self._data = bytes(data)
        self.pos = pos

    @property
    def remaining(self) -> int:
        return len(self._data) - self.pos

    def _take(self, n: int) -> bytes:
        if n < 0 or self.pos + n > len(self._data):
            raise WireError(f"need {n} bytes at offset {self.pos}, have {self.remaining}")
        chunk = self._data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def u8(self) -> int:
        return self._take(1)[0]

    def u16(self) -> int:
        return int.from_bytes(self._take(2), "little")

    def u32(self) -> int:
        return int.from_bytes(self._take(4), "little")

    def raw(self, n: int) -> bytes:
        return self._take(n)

    def rest(self) -> bytes:
        return self._take(self.remaining)


class Writer:
    """Little-endian writer that builds one message."""

    __slots__ = ("_buf",)

    def __init__(self) -> None:
        self._buf = bytearray()

    def u8(self, v: int) -> Writer:
        self._buf += (v & 0xFF).to_bytes(1, "little")
        return self

    def u16(self, v: int) -> Writer:
        self._buf += (v & 0xFFFF).to_bytes(2, "little")
        return self

    def u32(self, v: int) -> Writer:
        self._buf += (v & 0xFFFFFFFF).to_bytes(4, "little")
        return self

    def raw(self, b: bytes | bytearray) -> Writer:
        self._buf += b
        return self

    def __len__(self) -> int:
        return len(self._buf)

    def bytes(self) -> bytes:
        return bytes(self._buf)


@dataclass(frozen=True)
class EncapHeader:
    command: int
    length: int
    session: int
    status: int
    context: bytes
    options: int

    @classmethod
    def decode(cls, data: bytes) -> EncapHeader:
        r = Reader(data)
        return cls(r.u16(), r.u16(), r.u32(), r.u32(), r.raw(8), r.u32())


def encode_encap(command: int, session: int, status: int, context: bytes, body: bytes = b"") -> bytes:
    w = Writer().u16(command).u16(len(body)).u32(session).u32(status).raw(context).u32(0)
    return w.raw(body).bytes()


def decode_cpf(r: Reader) -> list[tuple[int, bytes]]:
    """Items of a Common Packet Format list, in wire order."""
    items = []
    for _ in range(r.u16()):
        type_id = r.u16()
        length = r.u16()
        items.append((type_id, r.raw(length)))
    return items


def encode_cpf(items: list[tuple[int, bytes]]) -> bytes:
    w = Writer().u16(len(items))
    for type_id, data in items:
        w.u16(type_id).u16(len(data)).raw(data)
    return w.bytes()


@dataclass(frozen=True)
class SockaddrInfo:
    family: int
    port: int
    address: str

    def to_json(self) -> dict:
        return {"family": self.family, "port": self.port, "address": self.address}


def decode_sockaddr(data: bytes) -> SockaddrInfo:
    # The one big-endian structure of EtherNet/IP.
    if len(data) != 16:
        raise WireError(f"sockaddr info item of {len(data)} bytes, expected 16")
    family, port = struct.unpack(">hH", data[:4])
    return SockaddrInfo(family, port, socket.inet_ntoa(data[4:8]))


def encode_sockaddr(port: int, address: str = "0.0.0.0") -> bytes:
    return struct.pack(">hH", socket.AF_INET, port) + socket.inet_aton(address) + bytes(8)


@dataclass(frozen=True)
class IoDatagram:
    connection_id: int
    encap_seq: int
    payload: bytes  # connected data item: CIP sequence count, [run/idle header], data


def decode_io_datagram(data: bytes) -> IoDatagram:
    """A class-1 datagram: sequenced address item, then connected data item, nothing else."""
    r = Reader(data)
    if r.u16() != 2:
        raise WireError("item count is not 2")
    if r.u16() != ITEM_SEQUENCED_ADDRESS or r.u16() != 8:
        raise WireError("first item is not an 8-byte sequenced address")
    conn_id, seq = r.u32(), r.u32()
    if r.u16() != ITEM_CONNECTED_DATA:
        raise WireError("second item is not connected data")
    length = r.u16()
    if length != r.remaining:
        raise WireError(f"connected data length {length} but {r.remaining} bytes follow")
    if length < 2:
        raise WireError("connected data without a sequence count")
    return IoDatagram(conn_id, seq, r.rest())


def encode_io_datagram(connection_id: int, encap_seq: int, payload: bytes) -> bytes:
    w = Writer().u16(2).u16(ITEM_SEQUENCED_ADDRESS).u16(8).u32(connection_id).u32(encap_seq)
    return w.u16(ITEM_CONNECTED_DATA).u16(len(payload)).raw(payload).bytes()


def seq32_newer(new: int, last: int) -> bool:
    """Serial-number comparison of encapsulation sequence numbers (wrap-safe)."""
    diff = (new - last) & 0xFFFFFFFF
    return diff != 0 and diff < 0x80000000


def hexstr(data: bytes) -> str:
    return data.hex(" ").upper()
