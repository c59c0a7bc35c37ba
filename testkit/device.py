"""The simulated device's identity, its connection points and how it admits a Forward Open.

The checks follow what adapters do (OpENer's order): duplicate triad, transport, connection
types, timing, path, connection point, ownership, sizes, then the connection budget.
"""
from __future__ import annotations

from dataclasses import dataclass, field, replace
from typing import Iterable, Protocol

from . import statuses as st
from .forward_open import TYPE_MULTICAST, TYPE_NULL, TYPE_POINT_TO_POINT, ConnectionPath, ForwardOpen, Triad, parse_connection_path

ASSEMBLY_CLASS = 0x04
TRANSPORT_CLASS1_CYCLIC_CLIENT = 0x01
SEQ_COUNT_SIZE = 2
RUN_IDLE_HEADER_SIZE = 4

# (config, O->T, T->O) assembly instances of the devices quarvel knows by name.
PRESETS = {
    "rm75e": (4, 2, 1),
    "clipx": (1, 101, 100),
}


T2O_MULTICAST_MODES = ("refuse", "offer", "require", "impose")


@dataclass(frozen=True)
class Identity:
    vendor: int = 0
    device_type: int = 0x0C  # communications adapter
    product_code: int = 1
    major: int = 1
    minor: int = 1
    status: int = 0
    serial: int = 0x51A0C001
    product_name: str = "quarvel simplc"
    state: int = 3  # operational


@dataclass(frozen=True)
class ConnectionPoint:
    """One (config, O->T, T->O) combination the device accepts, with its assembly sizes.

    Sizes are application data bytes; the connection sizes announced in a Forward Open add
    the 2-byte sequence count and, where the O->T point expects it, the run/idle header.
    An input-only point (exclusive=False) is a heartbeat that several connections may share;
    a listen-only one also needs a connection that is not listen-only on its T->O data.
    """

    config: int
    o2t: int
    t2o: int
    t2o_size: int = 32
    o2t_size: int = 0
    o2t_run_idle: bool = True
    exclusive: bool = True
    listen_only: bool = False

    @property
    def o2t_connection_size(self) -> int:
        return SEQ_COUNT_SIZE + (RUN_IDLE_HEADER_SIZE if self.o2t_run_idle else 0) + self.o2t_size

    @property
    def t2o_connection_size(self) -> int:
        return SEQ_COUNT_SIZE + self.t2o_size

    def to_json(self) -> dict:
        return {
            "config": self.config, "o2t": self.o2t, "t2o": self.t2o,
            "o2t_size": self.o2t_size, "t2o_size": self.t2o_size,
            "o2t_run_idle": self.o2t_run_idle, "exclusive": self.exclusive,
            "listen_only": self.listen_only,
            "o2t_connection_size": self.o2t_connection_size,
            "t2o_connection_size": self.t2o_connection_size,
        }


@dataclass
class DeviceConfig:
    points: list[ConnectionPoint]
    identity: Identity = field(default_factory=Identity)
    max_connections: int = 8
    min_rpi_us: int = 0
    # T->O connection types taken: "refuse" multicast, "offer" both, "require" multicast (a
    # point-to-point request gets 0x0124), "impose" it (a point-to-point request gets a group).
    t2o_multicast: str = "refuse"

    @classmethod
    def from_preset(cls, preset: str = "rm75e", *, t2o_size: int = 32, o2t_size: int = 0,
                    config: int | None = None, o2t: int | None = None, t2o: int | None = None,
                    o2t_heartbeat_strict: bool = False, input_only_o2t: int | None = None,
                    max_connections: int = 8, min_rpi_us: int = 0, listen_only_o2t: int | None = None,
                    t2o_multicast: str = "refuse") -> DeviceConfig:
        """One exclusive-owner point from a preset (instances overridable), plus an optional
        input-only and a listen-only heartbeat point sharing the T->O assembly."""
        p_config, p_o2t, p_t2o = PRESETS[preset.lower()]
        main = ConnectionPoint(
            config=p_config if config is None else config,
            o2t=p_o2t if o2t is None else o2t,
            t2o=p_t2o if t2o is None else t2o,
            t2o_size=t2o_size, o2t_size=o2t_size,
            # Without the header an empty point is a strict heartbeat (size 2), as OpENer's.
            o2t_run_idle=not o2t_heartbeat_strict,
        )
        points = [main]
        if input_only_o2t is not None:
            points.append(replace(main, o2t=input_only_o2t, o2t_size=0, o2t_run_idle=False,
                                  exclusive=False))
        if listen_only_o2t is not None:
            points.append(replace(main, o2t=listen_only_o2t, o2t_size=0, o2t_run_idle=False,
                                  exclusive=False, listen_only=True))
        return cls(points=points, max_connections=max_connections, min_rpi_us=min_rpi_us,
                   t2o_multicast=t2o_multicast)

    def validate(self) -> None:
        if self.t2o_multicast not in T2O_MULTICAST_MODES:
            raise ValueError(f"t2o_multicast {self.t2o_multicast!r} is none of {', '.join(T2O_MULTICAST_MODES)}")
        for p in self.points:
            for name, value in (("config", p.config), ("o2t", p.o2t), ("t2o", p.t2o)):
                if not 0 < value <= 0xFFFF:
                    raise ValueError(f"assembly instance {name}={value} outside 1..65535")
            if p.o2t_connection_size > 0x1FF or p.t2o_connection_size > 0x1FF:
                raise ValueError("connection size beyond 511 bytes needs a Large Forward Open")

    def to_json(self) -> dict:
        return {
            "points": [p.to_json() for p in self.points],
            "max_connections": self.max_connections,
            "min_rpi_us": self.min_rpi_us,
            "t2o_multicast": self.t2o_multicast,
        }


class LiveConnection(Protocol):
    triad: Triad
    point: ConnectionPoint


def _fail(extended: int, *extra: int) -> st.CipError:
    return st.CipError(st.GS_CONNECTION_FAILURE, extended, extra)


def _check_key(identity: Identity, path: ConnectionPath) -> None:
    key = path.key
    if key is None:
        return
    # Zero fields are wildcards.
    if (key.vendor and key.vendor != identity.vendor) or (
            key.product_code and key.product_code != identity.product_code):
        raise _fail(st.EXT_VENDOR_OR_PRODUCT_MISMATCH)
    if key.device_type and key.device_type != identity.device_type:
        raise _fail(st.EXT_DEVICE_TYPE_MISMATCH)
    if key.major:
        if key.major != identity.major:
            raise _fail(st.EXT_REVISION_MISMATCH)
        if key.minor and (key.minor > identity.minor if key.compatible else key.minor != identity.minor):
            raise _fail(st.EXT_REVISION_MISMATCH)


def admit(device: DeviceConfig, fo: ForwardOpen,
          live: Iterable[LiveConnection]) -> tuple[ConnectionPoint, ConnectionPath]:
    """The connection point a Forward Open gets, or the CipError the device answers with."""
    live = list(live)
    if any(c.triad == fo.triad for c in live):
        raise _fail(st.EXT_CONNECTION_IN_USE)
    if fo.transport != TRANSPORT_CLASS1_CYCLIC_CLIENT:
        raise _fail(st.EXT_TRANSPORT_NOT_SUPPORTED)
    if fo.o2t.type == TYPE_NULL and fo.t2o.type == TYPE_NULL:
        raise _fail(st.EXT_NULL_FORWARD_OPEN)
    if fo.o2t.type != TYPE_POINT_TO_POINT:
        raise _fail(st.EXT_INVALID_O2T_TYPE)
    t2o_types = {"refuse": (TYPE_POINT_TO_POINT,), "require": (TYPE_MULTICAST,)}.get(
        device.t2o_multicast, (TYPE_POINT_TO_POINT, TYPE_MULTICAST))
    if fo.t2o.type not in t2o_types:
        raise _fail(st.EXT_INVALID_T2O_TYPE)
    if fo.multiplier > 7:
        raise _fail(st.EXT_MULTIPLIER_NOT_ACCEPTABLE)
    if fo.o2t_rpi_us == 0 or fo.t2o_rpi_us == 0:
        raise _fail(st.EXT_RPI_NOT_SUPPORTED)
    if fo.o2t_rpi_us < device.min_rpi_us or fo.t2o_rpi_us < device.min_rpi_us:
        low = device.min_rpi_us
        o2t_type = 2 if fo.o2t_rpi_us < low else 0  # 2: minimum acceptable
        t2o_type = 2 if fo.t2o_rpi_us < low else 0
        o2t_ok = max(fo.o2t_rpi_us, low)
        t2o_ok = max(fo.t2o_rpi_us, low)
        raise _fail(st.EXT_RPI_NOT_ACCEPTABLE, o2t_type | (t2o_type << 8), o2t_ok & 0xFFFF,
                    o2t_ok >> 16, t2o_ok & 0xFFFF, t2o_ok >> 16)

    path = parse_connection_path(fo.path)
    # An end device answers for itself only: the one port segment it takes is backplane slot 0.
    for port, link in path.port_segments:
        if (port, link) != (1, b"\x00"):
            raise _fail(st.EXT_PORT_NOT_AVAILABLE)
    _check_key(device.identity, path)
    if path.class_id != ASSEMBLY_CLASS:
        raise _fail(st.EXT_INVALID_SEGMENT if path.class_id >= 0xC8 else st.EXT_INCONSISTENT_PATH)
    if path.config_instance is not None and path.config_instance not in {p.config for p in device.points}:
        raise _fail(st.EXT_INVALID_SEGMENT)
    if len(path.points) != 2:
        raise _fail(st.EXT_INVALID_SEGMENT)
    o2t_point, t2o_point = path.points
    point = next((p for p in device.points
                  if p.o2t == o2t_point and p.t2o == t2o_point
                  and path.config_instance in (None, p.config)), None)
    if point is None:
        raise _fail(st.EXT_INCONSISTENT_PATH)
    if point.exclusive and any(c.point.exclusive and c.point.o2t == point.o2t for c in live):
        raise _fail(st.EXT_OWNERSHIP_CONFLICT)
    if point.listen_only and not any(c.point.t2o == point.t2o and not c.point.listen_only for c in live):
        raise _fail(st.EXT_NON_LISTEN_ONLY_NOT_OPENED)
    if fo.o2t.size != point.o2t_connection_size:
        raise _fail(st.EXT_INVALID_O2T_SIZE, point.o2t_connection_size)
    if fo.t2o.size != point.t2o_connection_size:
        raise _fail(st.EXT_INVALID_T2O_SIZE, point.t2o_connection_size)
    if len(live) >= device.max_connections:
        raise _fail(st.EXT_OUT_OF_CONNECTIONS)
    return point, path
