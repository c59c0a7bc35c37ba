"""Data the simulated adapter produces in its T->O assembly, cycle by cycle.

A pattern maps (production cycle, time) to the assembly's bytes; equal bytes mean the CIP
sequence count stays, new bytes advance it.
"""
from __future__ import annotations

import math
import struct
from dataclasses import dataclass

PATTERN_NAMES = ("counter", "sine", "constant")


class Pattern:
    name = ""

    def __init__(self, size: int) -> None:
        self.size = size

    def data(self, cycle: int, now_ns: int) -> bytes:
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

    def data(self, cycle: int, now_ns: int) -> bytes:
        start = cycle & 0xFF
        ramp = self._ramp[start:start + self.size]
        if self.size < 4:
            return (cycle & 0xFFFFFFFF).to_bytes(4, "little")[:self.size]
        return (cycle & 0xFFFFFFFF).to_bytes(4, "little") + ramp[4:]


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
        self._tail = bytes(size % 2)

    def data(self, cycle: int, now_ns: int) -> bytes:
        turns = now_ns / 1e9 / self.period_s
        n = self._channels
        values = [round(32767 * math.sin(2 * math.pi * (turns + k / n))) for k in range(n)]
        return self._packer.pack(*values) + self._tail

    def to_json(self) -> dict:
        return {**super().to_json(), "period_s": self.period_s}


class ConstantPattern(Pattern):
    """Fixed bytes, cut or zero-padded to the assembly size."""

    name = "constant"

    def __init__(self, size: int, value: bytes = b"") -> None:
        super().__init__(size)
        self.value = (bytes(value) + bytes(size))[:size]

    def data(self, cycle: int, now_ns: int) -> bytes:
        return self.value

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
