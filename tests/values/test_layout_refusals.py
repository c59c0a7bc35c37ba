"""A layout that can never be read is refused at once, in one line naming the field; an accepted
layout is named by the SHA-256 of its canonical JSON."""
import hashlib

import pytest

import quarvel

GROSS = {"name": "gross", "type": "REAL", "offset": 0, "unit": "N"}

REFUSED = [
    ("empty", [], "layout: no fields"),
    ("field not a dict", [GROSS, 7], "layout[1]: a field is a dict, not int"),
    ("no name", [{"type": "INT", "offset": 0}], "layout[0]: no name"),
    ("name not a str", [{"name": 3, "type": "INT", "offset": 0}], "layout[0]: name must be a str, not int"),
    ("name starts with a digit", [{"name": "9lives", "type": "INT", "offset": 0}],
     'layout[0]: name "9lives" unusable: a letter or _ first, then letters, digits and _, at most 64'),
    ("name with a blank", [{"name": "gross weight", "type": "INT", "offset": 0}],
     'layout[0]: name "gross weight" unusable: a letter or _ first, then letters, digits and _, at most 64'),
    ("name too long", [{"name": "n" * 65, "type": "INT", "offset": 0}],
     f'layout[0]: name "{"n" * 65}" unusable: a letter or _ first, then letters, digits and _, at most 64'),
    ("duplicate name", [GROSS, {"name": "gross", "type": "INT", "offset": 4}],
     'layout[1] "gross": name used before by layout[0]'),
    ("unknown key", [{**GROSS, "scal": 2}],
     'layout[0] "gross": unknown key "scal" (known: name, type, offset, bit, count, scale, add, unit, description)'),
    ("no type", [{"name": "x", "offset": 0}], 'layout[0] "x": no type'),
    ("unknown type", [{"name": "x", "type": "FLOAT", "offset": 0}],
     'layout[0] "x": unknown type "FLOAT" (known: BOOL, SINT, INT, DINT, LINT, USINT, UINT, UDINT, ULINT, '
     'REAL, LREAL, BYTE, WORD, DWORD, LWORD, SHORT_STRING)'),
    ("lower-case type", [{"name": "x", "type": "real", "offset": 0}],
     'layout[0] "x": unknown type "real" (known: BOOL, SINT, INT, DINT, LINT, USINT, UINT, UDINT, ULINT, '
     'REAL, LREAL, BYTE, WORD, DWORD, LWORD, SHORT_STRING)'),
    ("no offset", [{"name": "x", "type": "INT"}], 'layout[0] "x": no offset'),
    ("negative offset", [{"name": "x", "type": "INT", "offset": -1}], 'layout[0] "x": offset -1 outside 0-65535'),
    ("float offset", [{"name": "x", "type": "INT", "offset": 2.0}], 'layout[0] "x": offset must be an int, not float'),
    ("bool offset", [{"name": "x", "type": "INT", "offset": True}], 'layout[0] "x": offset must be an int, not bool'),
    ("huge offset", [{"name": "x", "type": "INT", "offset": 2**70}],
     'layout[0] "x": offset 9223372036854775807 outside 0-65535'),
    ("past the largest block", [{"name": "x", "type": "DINT", "offset": 65534}],
     'layout[0] "x": bytes 65534-65537 past the largest block of 65536 bytes'),
    ("BOOL without bit", [{"name": "ready", "type": "BOOL", "offset": 0}], 'layout[0] "ready": BOOL needs bit (0-7)'),
    ("bit 8", [{"name": "ready", "type": "BOOL", "offset": 0, "bit": 8}], 'layout[0] "ready": bit 8 outside 0-7'),
    ("bit -1", [{"name": "ready", "type": "BOOL", "offset": 0, "bit": -1}], 'layout[0] "ready": bit -1 outside 0-7'),
    ("bit on a REAL", [{**GROSS, "bit": 0}], 'layout[0] "gross": bit applies to BOOL only, not REAL'),
    ("count 0", [{**GROSS, "count": 0}], 'layout[0] "gross": count 0 outside 1-65535'),
    ("SHORT_STRING without room", [{"name": "batch", "type": "SHORT_STRING", "offset": 0}],
     'layout[0] "batch": SHORT_STRING needs count (its room in characters, 0-255)'),
    ("SHORT_STRING room 256", [{"name": "batch", "type": "SHORT_STRING", "offset": 0, "count": 256}],
     'layout[0] "batch": count 256 outside 0-255 for SHORT_STRING'),
    ("scale on a WORD", [{"name": "status", "type": "WORD", "offset": 0, "scale": 2}],
     'layout[0] "status": scale applies to numbers only (SINT to LREAL), not WORD'),
    ("add on a BOOL", [{"name": "ready", "type": "BOOL", "offset": 0, "bit": 1, "add": 1}],
     'layout[0] "ready": add applies to numbers only (SINT to LREAL), not BOOL'),
    ("scale NaN", [{**GROSS, "scale": float("nan")}], 'layout[0] "gross": scale must be a finite number'),
    ("scale a str", [{**GROSS, "scale": "2"}], 'layout[0] "gross": scale must be a number, not str'),
    ("unit not a str", [{**GROSS, "unit": None}], 'layout[0] "gross": unit must be a str, not NoneType'),
    ("overlapping numbers", [{"name": "a", "type": "DINT", "offset": 4}, {"name": "b", "type": "INT", "offset": 6}],
     'layout[1] "b": bytes 6-7 overlap layout[0] "a" (bytes 4-7)'),
    ("array into the next field", [{"name": "a", "type": "INT", "offset": 0, "count": 3},
                                   {"name": "b", "type": "USINT", "offset": 5}],
     'layout[1] "b": bytes 5-5 overlap layout[0] "a" (bytes 0-5)'),
    ("two BOOLs on one bit", [{"name": "a", "type": "BOOL", "offset": 1, "bit": 3},
                              {"name": "b", "type": "BOOL", "offset": 1, "bit": 3}],
     'layout[1] "b": bits overlap layout[0] "a"'),
    ("a BOOL array over a BOOL", [{"name": "a", "type": "BOOL", "offset": 0, "bit": 6, "count": 4},
                                  {"name": "b", "type": "BOOL", "offset": 1, "bit": 1}],
     'layout[1] "b": bits overlap layout[0] "a"'),
]


@pytest.mark.parametrize("layout, line", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_a_layout_that_can_never_be_read_is_refused_in_one_line(layout, line):
    with pytest.raises(ValueError) as refused:
        quarvel.decode(layout, bytes(8))
    assert str(refused.value) == line
    with pytest.raises(ValueError) as again:
        quarvel.layout_id(layout)
    assert str(again.value) == line


def test_bools_may_name_bits_of_another_fields_bytes():
    layout = [
        {"name": "status", "type": "WORD", "offset": 0},
        {"name": "ready", "type": "BOOL", "offset": 0, "bit": 0},
        {"name": "alarm", "type": "BOOL", "offset": 1, "bit": 7},
        {"name": "gross", "type": "REAL", "offset": 2},
        {"name": "overload", "type": "BOOL", "offset": 5, "bit": 2},
    ]
    assert quarvel.decode(layout, bytes([0x01, 0x80, 0, 0, 0x04, 0x41])) == {
        "status": 0x8001, "ready": True, "alarm": True, "gross": 8.25, "overload": False}


def test_the_content_id_is_the_sha256_of_the_canonical_json():
    layout = [
        {"name": "status", "type": "WORD", "offset": 0, "description": 'bits "a\\b"'},
        {"name": "ready", "type": "BOOL", "offset": 0, "bit": 3},
        {"description": "Gewicht", "unit": "kN", "offset": 2, "type": "REAL", "name": "gross", "scale": 0.001},
        {"name": "batch", "type": "SHORT_STRING", "offset": 6, "count": 4},
    ]
    # Every key present, keys sorted, no blanks, numbers in their shortest form, fields in order.
    canonical = (
        '[{"add":0,"bit":null,"count":1,"description":"bits \\"a\\\\b\\"","name":"status","offset":0,"scale":1,'
        '"type":"WORD","unit":""},'
        '{"add":0,"bit":3,"count":1,"description":"","name":"ready","offset":0,"scale":1,"type":"BOOL","unit":""},'
        '{"add":0,"bit":null,"count":1,"description":"Gewicht","name":"gross","offset":2,"scale":0.001,'
        '"type":"REAL","unit":"kN"},'
        '{"add":0,"bit":null,"count":4,"description":"","name":"batch","offset":6,"scale":1,'
        '"type":"SHORT_STRING","unit":""}]'
    )
    assert quarvel.layout_id(layout) == hashlib.sha256(canonical.encode()).hexdigest()[:32]
    # Defaults written out or left out name the same layout; any other change names another.
    explicit = [*layout[:2], dict(layout[2], count=1, add=0.0), *layout[3:]]
    assert quarvel.layout_id(explicit) == quarvel.layout_id(layout)
    moved = [*layout[:2], dict(layout[2], offset=3)]
    assert quarvel.layout_id(moved) != quarvel.layout_id(layout[:3])
