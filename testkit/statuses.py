"""Status codes the simulated adapter answers with, and their names for the event lines.

Encapsulation statuses ride in the encapsulation header; general and extended statuses in
the CIP reply (extended status = first additional status word of general status 0x01).
"""
from __future__ import annotations

# Encapsulation status
ENCAP_SUCCESS = 0x0000
ENCAP_INVALID_COMMAND = 0x0001
ENCAP_INSUFFICIENT_MEMORY = 0x0002
ENCAP_INCORRECT_DATA = 0x0003
ENCAP_INVALID_SESSION = 0x0064
ENCAP_INVALID_LENGTH = 0x0065
ENCAP_UNSUPPORTED_PROTOCOL = 0x0069

# CIP general status
GS_SUCCESS = 0x00
GS_CONNECTION_FAILURE = 0x01
GS_PATH_SEGMENT_ERROR = 0x04
GS_PATH_DESTINATION_UNKNOWN = 0x05
GS_SERVICE_NOT_SUPPORTED = 0x08
GS_PRIVILEGE_VIOLATION = 0x0F
GS_NOT_ENOUGH_DATA = 0x13
GS_TOO_MUCH_DATA = 0x15

# Connection Manager extended status (with general status 0x01)
EXT_CONNECTION_IN_USE = 0x0100
EXT_TRANSPORT_NOT_SUPPORTED = 0x0103
EXT_OWNERSHIP_CONFLICT = 0x0106
EXT_CONNECTION_NOT_FOUND = 0x0107
EXT_RPI_NOT_SUPPORTED = 0x0111
EXT_RPI_NOT_ACCEPTABLE = 0x0112
EXT_OUT_OF_CONNECTIONS = 0x0113
EXT_VENDOR_OR_PRODUCT_MISMATCH = 0x0114
EXT_DEVICE_TYPE_MISMATCH = 0x0115
EXT_REVISION_MISMATCH = 0x0116
EXT_NON_LISTEN_ONLY_NOT_OPENED = 0x0119
EXT_INVALID_O2T_TYPE = 0x0123
EXT_INVALID_T2O_TYPE = 0x0124
EXT_INVALID_O2T_SIZE = 0x0127
EXT_INVALID_T2O_SIZE = 0x0128
EXT_INCONSISTENT_PATH = 0x012F
EXT_NULL_FORWARD_OPEN = 0x0132
EXT_MULTIPLIER_NOT_ACCEPTABLE = 0x0133
EXT_PORT_NOT_AVAILABLE = 0x0311
EXT_INVALID_SEGMENT = 0x0315

ENCAP_NAMES = {
    ENCAP_SUCCESS: "success",
    ENCAP_INVALID_COMMAND: "invalid or unsupported command",
    ENCAP_INSUFFICIENT_MEMORY: "insufficient memory",
    ENCAP_INCORRECT_DATA: "incorrect data",
    ENCAP_INVALID_SESSION: "invalid session handle",
    ENCAP_INVALID_LENGTH: "invalid length",
    ENCAP_UNSUPPORTED_PROTOCOL: "unsupported protocol version",
}

GENERAL_NAMES = {
    GS_SUCCESS: "success",
    GS_CONNECTION_FAILURE: "connection failure",
    0x02: "resource unavailable",
    0x03: "invalid parameter value",
    GS_PATH_SEGMENT_ERROR: "path segment error",
    GS_PATH_DESTINATION_UNKNOWN: "path destination unknown",
    GS_SERVICE_NOT_SUPPORTED: "service not supported",
    0x0C: "object state conflict",
    GS_PRIVILEGE_VIOLATION: "privilege violation",
    0x10: "device state conflict",
    GS_NOT_ENOUGH_DATA: "not enough data",
    GS_TOO_MUCH_DATA: "too much data",
    0x16: "object does not exist",
    0x20: "invalid parameter",
}

EXTENDED_NAMES = {
    EXT_CONNECTION_IN_USE: "connection in use or duplicate forward open",
    EXT_TRANSPORT_NOT_SUPPORTED: "transport class and trigger combination not supported",
    EXT_OWNERSHIP_CONFLICT: "ownership conflict",
    EXT_CONNECTION_NOT_FOUND: "target connection not found",
    EXT_RPI_NOT_SUPPORTED: "RPI not supported",
    EXT_RPI_NOT_ACCEPTABLE: "RPI value not acceptable",
    EXT_OUT_OF_CONNECTIONS: "out of connections",
    EXT_VENDOR_OR_PRODUCT_MISMATCH: "vendor ID or product code mismatch",
    EXT_DEVICE_TYPE_MISMATCH: "device type mismatch",
    EXT_REVISION_MISMATCH: "revision mismatch",
    EXT_NON_LISTEN_ONLY_NOT_OPENED: "non-listen-only connection not opened",
    EXT_INVALID_O2T_TYPE: "invalid O->T connection type",
    EXT_INVALID_T2O_TYPE: "invalid T->O connection type",
    EXT_INVALID_O2T_SIZE: "invalid O->T size",
    EXT_INVALID_T2O_SIZE: "invalid T->O size",
    EXT_INCONSISTENT_PATH: "inconsistent application path combination",
    EXT_NULL_FORWARD_OPEN: "null forward open not supported",
    EXT_MULTIPLIER_NOT_ACCEPTABLE: "connection timeout multiplier not acceptable",
    EXT_PORT_NOT_AVAILABLE: "port not available",
    EXT_INVALID_SEGMENT: "invalid segment in connection path",
}


class CipError(Exception):
    """A CIP request refused with a general status and optional additional status words."""

    def __init__(self, general: int, extended: int | None = None, extra: tuple[int, ...] = ()):
        self.general = general
        self.extended = extended
        self.extra = tuple(extra)
        super().__init__(describe(general, extended, self.extra))

    @property
    def words(self) -> tuple[int, ...]:
        """Additional status words as they go on the wire."""
        if self.extended is None:
            return self.extra
        return (self.extended,) + self.extra

    def to_json(self) -> dict:
        return status_json(self.general, self.extended, self.extra)


def describe(general: int, extended: int | None = None, extra: tuple[int, ...] = ()) -> str:
    text = f"0x{general:02X} ({GENERAL_NAMES.get(general, 'unknown')})"
    if extended is not None:
        text += f", extended 0x{extended:04X} ({EXTENDED_NAMES.get(extended, 'unknown')})"
    if extra:
        text += ", additional " + " ".join(f"0x{w:04X}" for w in extra)
    return text


def status_json(general: int, extended: int | None = None, extra: tuple[int, ...] = ()) -> dict:
    return {
        "general": general,
        "extended": extended,
        "extra": list(extra),
        "text": describe(general, extended, tuple(extra)),
    }
