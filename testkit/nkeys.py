"""NATS identities for tests of decentralized and NKey authentication: NKey pairs (Ed25519 from
python3-cryptography, in the NKey text form: base32 of a prefix byte, the key and a CRC-16) and the
operator -> account -> user JWT chain that a nats-server with a memory resolver trusts.

    operator = NatsOperator()
    account = operator.account("PLANT")
    user = account.user("line1")                       # KeyPair; user.public starts with "U"
    nkey_user = KeyPair.user()                         # an NKey user without JWTs
    Path("line1.creds").write_text(account.creds(user))
    NatsServer(config=operator.server_config([account]))

Keys and JWTs written here are test material only; tests never print them.
"""
from __future__ import annotations

import base64
import binascii
import hashlib
import json
import time
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

__all__ = ["KeyPair", "NatsOperator", "NatsAccount"]

# Prefix bytes of the NKey text form (the first base32 letter of each kind).
_PREFIX_SEED = 18 << 3      # "S"
_PREFIX_OPERATOR = 14 << 3  # "O"
_PREFIX_ACCOUNT = 0         # "A"
_PREFIX_USER = 20 << 3      # "U"


def _crc16(data: bytes) -> bytes:
    """CRC-16/XMODEM, little-endian, as NKeys append it."""
    return binascii.crc_hqx(data, 0).to_bytes(2, "little")


def _base32(data: bytes) -> str:
    return base64.b32encode(data).decode().rstrip("=")


def _base64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


class KeyPair:
    """An Ed25519 key pair of one NKey kind."""

    def __init__(self, prefix: int):
        self._prefix = prefix
        self._key = Ed25519PrivateKey.generate()
        public = self._key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        raw = bytes([prefix]) + public
        self.public = _base32(raw + _crc16(raw))

    @property
    def seed(self) -> str:
        """The private seed in NKey form ("SU...", "SA...", "SO..."): a secret."""
        private = self._key.private_bytes_raw()
        raw = bytes([_PREFIX_SEED | (self._prefix >> 5), (self._prefix & 31) << 3]) + private
        return _base32(raw + _crc16(raw))

    @classmethod
    def user(cls) -> "KeyPair":
        """A user's key pair, as an NKey user of a server's `authorization` has."""
        return cls(_PREFIX_USER)

    def sign(self, data: bytes) -> bytes:
        return self._key.sign(data)

    def __repr__(self) -> str:
        return f"<KeyPair {self.public}>"  # never the seed


def _jwt(issuer: KeyPair, subject: str, name: str, nats: dict, *, expires: int | None = None) -> str:
    header = _base64url(json.dumps({"typ": "JWT", "alg": "ed25519-nkey"}).encode())
    claims = {"iat": int(time.time()), "iss": issuer.public, "name": name, "sub": subject, "nats": nats}
    if expires is not None:
        claims["exp"] = expires
    claims["jti"] = _base32(hashlib.sha256(json.dumps(claims, sort_keys=True).encode()).digest())
    body = _base64url(json.dumps(claims).encode())
    signature = _base64url(issuer.sign(f"{header}.{body}".encode()))
    return f"{header}.{body}.{signature}"


class NatsAccount:
    """An account signed by its operator; it issues user JWTs with its own key."""

    def __init__(self, operator: KeyPair, name: str):
        self.name = name
        self.key = KeyPair(_PREFIX_ACCOUNT)
        self._operator = operator
        self.revoked: dict[str, int] = {}

    def user(self, name: str) -> KeyPair:
        user = KeyPair.user()
        user.name = name
        return user

    def user_jwt(self, user: KeyPair, *, expires: int | None = None) -> str:
        nats = {"pub": {}, "sub": {}, "subs": -1, "data": -1, "payload": -1, "type": "user", "version": 2}
        return _jwt(self.key, user.public, getattr(user, "name", "user"), nats, expires=expires)

    def creds(self, user: KeyPair, *, expires: int | None = None) -> str:
        """A chained credentials file's text: the user's JWT and its seed."""
        return ("-----BEGIN NATS USER JWT-----\n" + self.user_jwt(user, expires=expires) +
                "\n------END NATS USER JWT------\n\n"
                "-----BEGIN USER NKEY SEED-----\n" + user.seed + "\n------END USER NKEY SEED------\n")

    def revoke(self, user: KeyPair) -> None:
        """Revokes every JWT of `user` issued up to now (the server learns it from jwt())."""
        self.revoked[user.public] = int(time.time()) + 1

    def jwt(self) -> str:
        limits = {"subs": -1, "data": -1, "payload": -1, "imports": -1, "exports": -1, "wildcards": True,
                  "conn": -1, "leaf": -1}
        nats = {"limits": limits, "default_permissions": {"pub": {}, "sub": {}}, "type": "account", "version": 2}
        if self.revoked:
            nats["revocations"] = dict(self.revoked)
        return _jwt(self._operator, self.key.public, self.name, nats)


class NatsOperator:
    """The root of trust of a nats-server in operator mode."""

    def __init__(self, name: str = "quarvel-test"):
        self.name = name
        self.key = KeyPair(_PREFIX_OPERATOR)

    def account(self, name: str) -> NatsAccount:
        return NatsAccount(self.key, name)

    def jwt(self) -> str:
        return _jwt(self.key, self.key.public, self.name, {"type": "operator", "version": 2})

    def server_config(self, accounts: list[NatsAccount], folder: Path) -> str:
        """nats-server configuration trusting this operator, the accounts preloaded in memory."""
        operator_file = folder / "operator.jwt"
        operator_file.write_text(self.jwt())
        preload = ", ".join(f'{account.key.public}: "{account.jwt()}"' for account in accounts)
        return f'operator: "{operator_file}"\nresolver: MEMORY\nresolver_preload: {{ {preload} }}'
