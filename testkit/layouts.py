"""Layouts for tests, the demo and the benchmarks: the simulated PLC's patterns as named fields,
and a reference decoder written from the byte layout with the struct module alone, so that the
module's decoder is judged against something that shares none of its code.
"""
from __future__ import annotations

import math
import struct

# struct's code per CIP type; all little-endian, as on the wire.
STRUCT_CODES = {
    "SINT": "b", "INT": "h", "DINT": "i", "LINT": "q",
    "USINT": "B", "UINT": "H", "UDINT": "I", "ULINT": "Q",
    "REAL": "f", "LREAL": "d",
    "BYTE": "B", "WORD": "H", "DWORD": "I", "LWORD": "Q",
}


def sine_layout(t2o_size: int) -> list[dict]:
    """The sine pattern's fields: channel k (0-based) is `sine_k`, an INT at byte 2k, the raw
    value of 32767 x sin(2 pi (t / period + k / channels)); an odd last byte is no field."""
    return [{"name": f"sine_{k}", "type": "INT", "offset": 2 * k,
             "description": f"sine channel {k}, amplitude 32767"} for k in range(t2o_size // 2)]


def counter_layout(t2o_size: int) -> list[dict]:
    """The counter pattern's fields: `cycle`, the production cycle as a UDINT at byte 0, and
    `ramp`, the bytes after it (byte i is (cycle + i) & 0xFF) as a USINT array."""
    layout = [{"name": "cycle", "type": "UDINT", "offset": 0, "description": "production cycle"}]
    if t2o_size > 4:
        layout.append({"name": "ramp", "type": "USINT", "offset": 4, "count": t2o_size - 4,
                       "description": "byte i is (cycle + i) & 0xFF"})
    return layout


def _span(field: dict) -> int:
    count = field.get("count", 1)
    if field["type"] == "BOOL":
        return (field["bit"] + count + 7) // 8
    if field["type"] == "SHORT_STRING":
        return 1 + count
    return struct.calcsize("<" + STRUCT_CODES[field["type"]]) * count


def reference_decode(layout: list[dict], data: bytes) -> tuple[dict, list[str], list[str]]:
    """(values, invalid, missing) as the values document has them; values as quarvel.decode has
    them (a missing field absent, a NaN, an infinity or an overlong SHORT_STRING None)."""
    values, invalid, missing = {}, [], []
    for field in layout:
        name, kind, offset = field["name"], field["type"], field["offset"]
        count = field.get("count", 1)
        if offset + _span(field) > len(data):
            missing.append(name)
            continue
        if kind == "BOOL":
            elements = [bool(data[offset + (field["bit"] + i) // 8] >> ((field["bit"] + i) % 8) & 1)
                        for i in range(count)]
        elif kind == "SHORT_STRING":
            length = data[offset]
            elements = [data[offset + 1:offset + 1 + length].decode("latin-1") if length <= count else None]
        else:
            elements = list(struct.unpack_from(f"<{count}{STRUCT_CODES[kind]}", data, offset))
            scale, add = field.get("scale", 1), field.get("add", 0)
            if scale != 1 or add != 0:
                elements = [raw * float(scale) + float(add) for raw in elements]
            elements = [None if isinstance(v, float) and not math.isfinite(v) else v for v in elements]
        if None in elements:
            invalid.append(name)
        values[name] = elements if count != 1 and kind != "SHORT_STRING" else elements[0]
    return values, invalid, missing


def device_block_layout() -> list[dict]:
    """20 fields in 32 bytes, as a device's status block has them: a status word and eight of its
    bits, four scaled REALs with units, a counter, a total, three more bits and a byte of flags."""
    layout = [{"name": "status", "type": "WORD", "offset": 0, "description": "status word"}]
    layout += [{"name": f"bit{bit}", "type": "BOOL", "offset": bit // 4, "bit": bit % 4 * 2} for bit in range(8)]
    layout += [{"name": f"real{i}", "type": "REAL", "offset": 2 + 4 * i, "scale": 0.5, "unit": "N"} for i in range(4)]
    layout += [{"name": "count", "type": "UDINT", "offset": 18}, {"name": "total", "type": "LINT", "offset": 22}]
    layout += [{"name": f"bits{i}", "type": "BOOL", "offset": 30, "bit": i} for i in range(3)]
    layout.append({"name": "flags", "type": "BYTE", "offset": 31})
    return layout


def layout_toml(name: str, layout: list[dict]) -> str:
    """The plant file's [layout.NAME] table of `layout`, a field per line."""
    def value(v):
        return f'"{v}"' if isinstance(v, str) else str(v).lower() if isinstance(v, bool) else repr(v)
    return f"[layout.{name}]\n" + "".join(
        f'{field["name"]} = {{{", ".join(f"{k} = {value(v)}" for k, v in field.items() if k != "name")}}}\n'
        for field in layout)
