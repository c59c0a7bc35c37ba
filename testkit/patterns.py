"""Data the simulated adapter produces in its T->O assembly, cycle by cycle.

A pattern maps (production cycle, time) to the assembly's bytes and says whether they
changed: unchanged bytes keep the CIP sequence count, new bytes advance it.
"""
from __future__ import annotations

import math
import struct
from dataclasses import dataclass

PATTERN_NAMES = ("counter", "sine", "constant")


_U32 = struct.Struct("<I")


class Pattern:
    """Writes a connection's data into its datagram buffer; one instance per connection."""

    name = ""

    def __init__(self, size: int) -> None:
        self.size = size

    def write(self, buf: bytearray, offset: int, cycle: int, now_ns: int) -> bool:
        """Puts the data of this cycle at buf[offset:]; True when the bytes changed."""
        raise NotImplementedError

    def to_json(self) -> dict:
        return {"name": self.name, "size": self.size}


class CounterPattern(Pattern):
    """Bytes 0..3: the production cycle as little-endian uint32; then a ramp starting at the
    cycle's low byte. Cycle n is the connection's n-th datagram (counting from 0)."""

    name = "counter"

    def __init__(self, size: int) -> None:
        super().__init__(size)
        self._ramp = bytes(i & 0xFF for i in range(256 + size))

    def write(self, buf: bytearray, offset: int, cycle: int, now_ns: int) -> bool:
        size = self.size
        if size >= 4:
            _U32.pack_into(buf, offset, cycle & 0xFFFFFFFF)
            start = (cycle & 0xFF) + 4
            buf[offset + 4:offset + size] = self._ramp[start:start + size - 4]
        else:
            buf[offset:offset + size] = (cycle & 0xFFFFFFFF).to_bytes(4, "little")[:size]
        return size > 0


class SinePattern(Pattern):
    """Little-endian int16 channels, channel k a sine of `period_s` shifted by k/channels of a
    turn, amplitude 32767; an odd last byte stays 0."""

    name = "sine"

    def __init__(self, size: int, period_s: float = 1.0) -> None:
        super().__init__(size)
        if period_s <= 0:
            raise ValueError("sine period must be positive")
        self.period_s = period_s
        self._channels = size // 2
        self._packer = struct.Struct(f"<{self._channels}h")
        self._last: tuple[int, ...] | None = None

    def write(self, buf: bytearray, offset: int, cycle: int, now_ns: int) -> bool:
        turns = now_ns / 1e9 / self.period_s
        n = self._channels
        values = tuple(round(32767 * math.sin(2 * math.pi * (turns + k / n))) for k in range(n))
        if values == self._last:
            return False
        self._packer.pack_into(buf, offset, *values)
        self._last = values
        return True

    def to_json(self) -> dict:
        return {**super().to_json(), "period_s": self.period_s}


class ConstantPattern(Pattern):
    """Fixed bytes, cut or zero-padded to the assembly size."""

    name = "constant"

    def __init__(self, size: int, value: bytes = b"") -> None:
        super().__init__(size)
        self.value = (bytes(value) + bytes(size))[:size]
        self._written = False

    def write(self, buf: bytearray, offset: int, cycle: int, now_ns: int) -> bool:
        if self._written:
            return False
        self._written = True
        changed = buf[offset:offset + self.size] != self.value
        buf[offset:offset + self.size] = self.value
        return changed

    def to_json(self) -> dict:
        return {**super().to_json(), "value": self.value.hex()}


@dataclass(frozen=True)
class PatternSpec:
    """A pattern by name and parameters; each connection builds it for its own data size."""

    name: str = "counter"
    period_s: float = 1.0
    value: bytes = b""

    def __post_init__(self) -> None:
        if self.name not in PATTERN_NAMES:
            raise ValueError(f"unknown pattern {self.name!r}; known: {', '.join(PATTERN_NAMES)}")
        if self.period_s <= 0:
            raise ValueError("sine period must be positive")

    def build(self, size: int) -> Pattern:
        if self.name == "counter":
            return CounterPattern(size)
        if self.name == "sine":
            return SinePattern(size, self.period_s)
        return ConstantPattern(size, self.value)
