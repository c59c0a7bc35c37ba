"""Class-1 datagrams for the hostile-peer tests, built by hand: the well-formed shape the
simulated PLC sends, and the ways a peer can get it wrong."""
from __future__ import annotations

import random
import struct

SEQUENCED_ADDRESS, CONNECTED_DATA = 0x8002, 0x00B1
MAX_UDP_PAYLOAD = 65507


def datagram(connection_id: int, sequence: int, connected_data: bytes, *, count: int = 2,
             address_length: int = 8, data_length: int | None = None) -> bytes:
    """Item count, sequenced-address item, connected-data item; every length may lie."""
    length = len(connected_data) if data_length is None else data_length
    return (struct.pack("<HHH", count, SEQUENCED_ADDRESS, address_length)
            + struct.pack("<II", connection_id, sequence & 0xFFFFFFFF)
            + struct.pack("<HH", CONNECTED_DATA, length) + connected_data)


def hostile_set(connection_id: int, sequence: int, size: int, seed: int = 7) -> dict[str, list[bytes]]:
    """Datagrams that must all be dropped, by name. `sequence` is the PLC's current encapsulation
    sequence number and `size` its T->O data bytes; most carry the next number, which a scanner
    that records it before checking the rest would then refuse from the real PLC."""
    rng = random.Random(seed)
    marked = bytes([0xEE]) * size  # never what the counter pattern sends
    good = struct.pack("<H", 0x4242) + marked
    following = sequence + 1
    return {
        "empty": [b""],
        "one_byte": [b"\x02"],
        "item_count_65535": [b"\xff\xff" + rng.randbytes(30)],
        "address_item_length_65535": [datagram(connection_id, following, good, address_length=0xFFFF)],
        "data_item_length_65535": [datagram(connection_id, following, good, data_length=0xFFFF)],
        "data_item_length_short": [datagram(connection_id, following, good, data_length=len(good) - 3)],
        "no_data_item": [datagram(connection_id, following, b"", count=1)[:-4]],
        "third_item": [datagram(connection_id, following, good, count=3) + b"\x00\x00\x00\x00"],
        "connected_data_empty": [datagram(connection_id, following, b"")],
        "connected_data_one_byte_long": [datagram(connection_id, following, good + b"\x00")],
        "connected_data_one_byte_short": [datagram(connection_id, following, good[:-1])],
        "maximum_udp_size": [datagram(connection_id, following, good + bytes(MAX_UDP_PAYLOAD - 18 - len(good)))],
        "wrong_connection_id": [datagram(connection_id ^ 0x5A5A5A5A, following, good)],
        "repeated_sequence": [datagram(connection_id, sequence, good)],
        "stale_sequence": [datagram(connection_id, sequence - 1000, good)],
        # Nearly half the number space back: still older, even when the bridge has meanwhile
        # accepted up to 65535 newer datagrams than `sequence`. (Exactly half is ambiguous.)
        "stale_nearly_half_the_space": [datagram(connection_id, sequence - 0x7FFF0000, good)],
        "random_bytes": [rng.randbytes(rng.randrange(0, 1500)) for _ in range(300)],
    }
