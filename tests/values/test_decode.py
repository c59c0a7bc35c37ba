"""quarvel.decode reads every type and edge exactly as a decoder written from the byte layout
with the struct module (testkit.layouts.reference_decode) does."""
import math
import random
import struct

import pytest

import quarvel
from testkit.layouts import reference_decode

# Every type, arrays, bits of a status word, scaled numbers, strings with no room and with 82.
LAYOUT = [
    {"name": "status", "type": "WORD", "offset": 0},
    {"name": "ready", "type": "BOOL", "offset": 0, "bit": 0},
    {"name": "alarm", "type": "BOOL", "offset": 1, "bit": 7},
    {"name": "flags", "type": "BOOL", "offset": 2, "bit": 5, "count": 6},  # across a byte boundary
    {"name": "sint", "type": "SINT", "offset": 4},
    {"name": "int", "type": "INT", "offset": 5},
    {"name": "dint", "type": "DINT", "offset": 7},
    {"name": "lint", "type": "LINT", "offset": 11},
    {"name": "usint", "type": "USINT", "offset": 19},
    {"name": "uint", "type": "UINT", "offset": 20},
    {"name": "udint", "type": "UDINT", "offset": 22},
    {"name": "ulint", "type": "ULINT", "offset": 26},
    {"name": "real", "type": "REAL", "offset": 34, "unit": "N"},
    {"name": "lreal", "type": "LREAL", "offset": 38},
    {"name": "byte", "type": "BYTE", "offset": 46},
    {"name": "dword", "type": "DWORD", "offset": 47},
    {"name": "lword", "type": "LWORD", "offset": 51},
    {"name": "reals", "type": "REAL", "offset": 59, "count": 3},
    {"name": "ints", "type": "INT", "offset": 71, "count": 4},
    {"name": "scaled", "type": "INT", "offset": 79, "scale": 0.01, "add": -5.5, "unit": "bar"},
    {"name": "scaled_real", "type": "REAL", "offset": 81, "scale": 1000.0},
    {"name": "scaled_lint", "type": "LINT", "offset": 85, "scale": 0.5},
    {"name": "empty_text", "type": "SHORT_STRING", "offset": 93, "count": 0},
    {"name": "text", "type": "SHORT_STRING", "offset": 94, "count": 82},
]
SIZE = 94 + 1 + 82


def block(**fields):
    """A data block of the layout with the named fields packed in, the rest zero."""
    data = bytearray(SIZE)
    codes = {"sint": "b", "int": "h", "dint": "i", "lint": "q", "usint": "B", "uint": "H", "udint": "I",
             "ulint": "Q", "real": "f", "lreal": "d", "byte": "B", "dword": "I", "lword": "Q",
             "scaled": "h", "scaled_real": "f", "scaled_lint": "q", "status": "H"}
    offsets = {f["name"]: f["offset"] for f in LAYOUT}
    for name, value in fields.items():
        if name == "reals":
            struct.pack_into("<3f", data, offsets[name], *value)
        elif name == "ints":
            struct.pack_into("<4h", data, offsets[name], *value)
        elif name == "text":
            data[94] = len(value)
            data[95:95 + len(value)] = value
        elif name == "raw":
            for offset, byte in value.items():
                data[offset] = byte
        else:
            struct.pack_into("<" + codes[name], data, offsets[name], value)
    return bytes(data)


INF, NAN = float("inf"), float("nan")
BLOCKS = {
    "zeros": block(),
    "maxima": block(sint=127, int=32767, dint=2**31 - 1, lint=2**63 - 1, usint=255, uint=65535,
                    udint=2**32 - 1, ulint=2**64 - 1, real=3.4028234663852886e38, lreal=1.7976931348623157e308,
                    byte=255, dword=2**32 - 1, lword=2**64 - 1, status=0xFFFF, ints=[32767] * 4,
                    text=bytes(range(0x20, 0x20 + 82))),
    "minima": block(sint=-128, int=-32768, dint=-2**31, lint=-2**63, real=-1.17549435e-38, lreal=-5e-324,
                    scaled=-32768, scaled_lint=-2**63, ints=[-32768, -1, 0, 1]),
    "exact 64-bit integers": block(lint=-(2**53) - 1, ulint=2**53 + 1, lword=0x8000000000000001),
    "floats that need all digits": block(real=0.1, lreal=0.1, reals=[1 / 3, 2 / 3, 1e-45],
                                         scaled_real=0.3),
    "NaN and infinities": block(real=NAN, lreal=-INF, reals=[1.5, INF, NAN], scaled_real=NAN),
    "bits": block(raw={0: 0b00000001, 1: 0b10000000, 2: 0b10100000, 3: 0b00000101}),
    "text of 0 and 82 characters, Latin-1": block(text=bytes([0xE9, 0x22, 0x5C, 0x0A]) + b"x" * 78),
    "string longer than its room": block(raw={93: 1, 94: 83}),
}


@pytest.mark.parametrize("data", BLOCKS.values(), ids=BLOCKS.keys())
def test_every_type_decodes_as_the_struct_reference(data):
    values, invalid, missing = reference_decode(LAYOUT, data)
    assert missing == []
    decoded = quarvel.decode(LAYOUT, data)
    assert decoded == values
    assert [name for name, v in decoded.items() if v is None or (isinstance(v, list) and None in v)] == invalid


def test_edges_are_the_values_written_out():
    maxima = quarvel.decode(LAYOUT, BLOCKS["maxima"])
    assert (maxima["lint"], maxima["ulint"], maxima["lword"]) == (9223372036854775807, 18446744073709551615,
                                                                  18446744073709551615)
    assert maxima["ready"] is True and maxima["alarm"] is True
    assert len(maxima["text"]) == 82 and maxima["empty_text"] == ""
    bits = quarvel.decode(LAYOUT, BLOCKS["bits"])
    # byte 2 = 1010 0000, byte 3 = 0000 0101: bits 5..10 of the pair read 1, 0, 1, 1, 0, 1
    assert (bits["ready"], bits["alarm"], bits["flags"]) == (True, True, [True, False, True, True, False, True])
    assert bits["status"] == 0x8001
    nan = quarvel.decode(LAYOUT, BLOCKS["NaN and infinities"])
    assert (nan["real"], nan["lreal"], nan["reals"], nan["scaled_real"]) == (None, None, [1.5, None, None], None)
    assert quarvel.decode(LAYOUT, BLOCKS["minima"])["scaled"] == -333.18
    assert quarvel.decode(LAYOUT, BLOCKS["text of 0 and 82 characters, Latin-1"])["text"] == 'é"\\\n' + "x" * 78
    assert quarvel.decode(LAYOUT, BLOCKS["string longer than its room"])["text"] is None


def test_a_short_block_leaves_the_fields_it_lacks_out():
    data = BLOCKS["maxima"][:60]  # ends inside "reals"
    values, invalid, missing = reference_decode(LAYOUT, data)
    assert missing[:2] == ["reals", "ints"] and missing[-1] == "text"
    assert quarvel.decode(LAYOUT, data) == values
    assert quarvel.decode(LAYOUT, b"") == {}


def test_random_blocks_decode_as_the_struct_reference():
    rng = random.Random(32)
    for _ in range(500):
        data = rng.randbytes(rng.choice([SIZE, rng.randrange(SIZE)]))
        values, _, _ = reference_decode(LAYOUT, data)
        assert quarvel.decode(LAYOUT, data) == values, data.hex()
