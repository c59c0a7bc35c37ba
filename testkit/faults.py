"""Malformed and foreign T->O datagrams a scanner must drop, built from a connection's state.

Unless said otherwise they carry the next sequence number without using it up, so a scanner
that records the number before it validates the datagram loses the next regular one; their
data is the current data inverted, so a datagram delivered by mistake is easy to spot.
"""
from __future__ import annotations

from .production import OFFSET_DATA, Producer
from .wire import encode_io_datagram

INJECT_KINDS = ("wrong_id", "truncated", "wrong_length", "stale_seq", "foreign_source", "oversize")


def _marked(p: Producer) -> bytes:
    return bytes(b ^ 0xFF for b in p.buf[OFFSET_DATA:])


def _payload(p: Producer, data: bytes) -> bytes:
    return ((p.cip_seq + 1) & 0xFFFF).to_bytes(2, "little") + data


def _next_seq(p: Producer) -> int:
    return (p.seq + 1) & 0xFFFFFFFF


def build(kind: str, p: Producer, *, connection_id: int | None = None, length: int | None = None,
          delta: int = -1, back: int = 0, extra: int = 1400) -> bytes:
    """One datagram of the given kind (`foreign_source` is a valid one: the caller sends it
    from another address)."""
    data = _marked(p)
    if kind == "wrong_id":
        other = connection_id if connection_id is not None else p.connection_id ^ 0x00FF00FF
        if other == p.connection_id or other == 0:
            other = (p.connection_id + 1) & 0xFFFFFFFF or 1
        return encode_io_datagram(other, _next_seq(p), _payload(p, data))
    if kind == "truncated":
        full = encode_io_datagram(p.connection_id, _next_seq(p), _payload(p, data))
        # Cut inside the connected data item, so its length field claims more than follows.
        cut = length if length is not None else 18 + (2 + len(data)) // 2
        return full[:max(0, min(cut, len(full) - 1))]
    if kind == "wrong_length":
        # Well formed, but the connected data is not the size the connection announced.
        body = data[:delta] if delta < 0 and len(data) >= -delta else data + bytes(abs(delta))
        return encode_io_datagram(p.connection_id, _next_seq(p), _payload(p, body))
    if kind == "stale_seq":
        return encode_io_datagram(p.connection_id, (p.seq - back) & 0xFFFFFFFF, _payload(p, data))
    if kind == "foreign_source":
        return encode_io_datagram(p.connection_id, _next_seq(p), _payload(p, data))
    if kind == "oversize":
        return encode_io_datagram(p.connection_id, _next_seq(p), _payload(p, data + bytes(extra)))
    raise ValueError(f"unknown injection {kind!r}; known: {', '.join(INJECT_KINDS)}")
