"""NKey user keys: an Ed25519 pair (python3-cryptography) in the NATS text form, base32 without
padding of a prefix, the 32 key bytes and a CRC-16/XMODEM (little-endian) of the two. Seeds are
secrets: nothing here prints or logs one."""
from __future__ import annotations

import base64
import binascii
import os
import re

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

# The prefix of a user's public key ("U..."); a seed's first two bytes carry the seed mark ("S")
# and this prefix, five bits in the first byte and the rest in the second ("SU...").
USER_PREFIX = 20 << 3
SEED_MARK = 18 << 3
# A user seed: 2 + 32 + 2 bytes, 58 base32 letters. Seed files made by nsc or nk hold other
# lines (a JWT, dashes); the seed is the token that looks like one.
_USER_SEED = re.compile(r"\bSU[A-Z2-7]{56}\b")


class NKeyError(ValueError):
    """The text is no NKey user seed (the reason, never the text)."""


def _checksum(raw: bytes) -> bytes:
    return binascii.crc_hqx(raw, 0).to_bytes(2, "little")


def _text(raw: bytes) -> str:
    return base64.b32encode(raw + _checksum(raw)).decode("ascii").rstrip("=")


def _private_key(seed: str) -> Ed25519PrivateKey:
    try:
        raw = base64.b32decode(seed + "=" * (-len(seed) % 8))
    except (binascii.Error, ValueError):
        raise NKeyError("not base32") from None
    if len(raw) != 36:
        raise NKeyError(f"{len(raw)} bytes, a user seed has 36")
    if _checksum(raw[:-2]) != raw[-2:]:
        raise NKeyError("its checksum does not match")
    if raw[0] & 0xF8 != SEED_MARK or ((raw[0] & 7) << 5 | raw[1] >> 3) != USER_PREFIX:
        raise NKeyError("not the seed of a user key")
    return Ed25519PrivateKey.from_private_bytes(raw[2:34])


def new_seed() -> str:
    private = Ed25519PrivateKey.generate().private_bytes_raw()
    return _text(bytes([SEED_MARK | USER_PREFIX >> 5, (USER_PREFIX & 31) << 3]) + private)


def public_key(seed: str) -> str:
    """The user's public key ("U...") of a seed ("SU...")."""
    public = _private_key(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    return _text(bytes([USER_PREFIX]) + public)


def seed_in_file(path: str) -> str:
    """The user seed a file holds (alone, or among a credentials file's lines)."""
    with open(path, encoding="ascii", errors="replace") as file:
        found = _USER_SEED.findall(file.read(65536))
    if not found:
        raise NKeyError("no NKey user seed (SU...) in it")
    return found[0]


def write_new_seed(path: str) -> str:
    """A new seed written to `path` (which must not exist yet), readable by its owner alone; the
    public key."""
    seed = new_seed()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        os.fchmod(fd, 0o600)  # whatever the umask
        os.write(fd, (seed + "\n").encode("ascii"))
    finally:
        os.close(fd)
    return public_key(seed)
