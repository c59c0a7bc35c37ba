"""Settings of the simulated adapter, and the command line that fills them.

Every long option is a keyword of the same name (dashes as underscores) for SimPlcProcess.
"""
from __future__ import annotations

import argparse
from dataclasses import dataclass, field

from .device import PRESETS, DeviceConfig
from .patterns import PATTERN_NAMES, PatternSpec


@dataclass
class SimPlcOptions:
    address: str = "127.0.0.1"
    encap_port: int = 44818  # 0: any free port
    io_port: int = 2222  # 0: any free port
    control: bool = True  # control channel on 127.0.0.1
    control_port: int = 0
    device: DeviceConfig = field(default_factory=DeviceConfig.from_preset)
    pattern: PatternSpec = field(default_factory=PatternSpec)
    timestamp: bool = False  # first 8 data bytes: send time, CLOCK_MONOTONIC ns, little-endian
    rate: float | None = None  # datagrams/s per connection, overriding the T->O RPI
    count: int = 0  # stop producing after this many datagrams per connection (0: never)
    session_idle_s: float = 120.0
    first_timeout_s: float = 10.0  # watchdog before the first O->T datagram (CIP: 10 s)
    foreign_address: str = "127.0.0.99"
    stats_every_s: float = 0.0
    error_trailing_item: bool = False  # error replies carry an uncounted T->O sockaddr item
    reply_t2o_api_us: int | None = None  # T->O API the Forward Open reply claims
    multicast_group: str = "239.192.1.32"  # first group of multicast T->O connections
    multicast_port: int = 2222  # the port multicast replies name (0: an unusable reply)
    control_address: str = "127.0.0.1"  # where the control channel listens

    def validate(self) -> None:
        self.device.validate()
        if self.timestamp and any(p.t2o_size < 8 for p in self.device.points):
            raise ValueError("the latency timestamp needs a T->O size of at least 8 bytes")
        if self.rate is not None and self.rate <= 0:
            raise ValueError("rate must be positive")
        if self.session_idle_s <= 0 or self.first_timeout_s < 0:
            raise ValueError("timeouts must be positive")
        if self.reply_t2o_api_us is not None and not 0 <= self.reply_t2o_api_us <= 0xFFFFFFFF:
            raise ValueError("the replied T->O API must fit 32 bits")
        if not 0 <= self.multicast_port <= 0xFFFF:
            raise ValueError("the multicast port must fit 16 bits")


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="python3 -m testkit.simplc",
        description="Simulated EtherNet/IP adapter (PLC) with class-1 I/O. Prints one JSON "
                    "line per event; the first line says where it listens.")
    net = p.add_argument_group("network")
    net.add_argument("--address", default="127.0.0.1", help="address to listen on (default %(default)s)")
    net.add_argument("--encap-port", type=int, default=44818,
                     help="encapsulation TCP port, 0 for any free one (default %(default)s)")
    net.add_argument("--io-port", type=int, default=2222,
                     help="UDP port for O->T and source of T->O, 0 for any (default %(default)s)")
    net.add_argument("--control-port", type=int, default=0,
                     help="control channel port on 127.0.0.1 (default: any free one)")
    net.add_argument("--control-address", default="127.0.0.1",
                     help="address of the control channel (default %(default)s)")
    net.add_argument("--no-control", action="store_true", help="no control channel")
    net.add_argument("--foreign-address", default="127.0.0.99",
                     help="source address of injected foreign datagrams (default %(default)s)")

    asm = p.add_argument_group("assemblies")
    asm.add_argument("--preset", choices=sorted(PRESETS), default="rm75e",
                     help="assembly instances of a known device (default %(default)s)")
    asm.add_argument("--config", type=int, help="configuration instance (overrides the preset)")
    asm.add_argument("--o2t", type=int, help="O->T connection point (overrides the preset)")
    asm.add_argument("--t2o", type=int, help="T->O connection point (overrides the preset)")
    asm.add_argument("--t2o-size", type=int, default=32, help="T->O data bytes (default %(default)s)")
    asm.add_argument("--o2t-size", type=int, default=0, help="O->T data bytes (default %(default)s)")
    asm.add_argument("--o2t-heartbeat-strict", "--o2t-no-run-idle", action="store_true",
                     dest="o2t_heartbeat_strict",
                     help="O->T datagrams carry no run/idle header: an empty O->T point is "
                          "a strict heartbeat of size 2 (by default it takes size 6, "
                          "sequence count + run/idle header)")
    asm.add_argument("--input-only-o2t", type=int,
                     help="also offer an input-only heartbeat point with this O->T instance")
    asm.add_argument("--listen-only-o2t", type=int,
                     help="also offer a listen-only heartbeat point with this O->T instance: it "
                          "needs a connection that is not listen-only first (else 0x0119)")
    asm.add_argument("--max-connections", type=int, default=8,
                     help="connections held at once (default %(default)s)")
    asm.add_argument("--min-rpi-us", type=int, default=0,
                     help="smallest RPI accepted (default: any non-zero)")

    data = p.add_argument_group("production")
    data.add_argument("--pattern", choices=PATTERN_NAMES, default="counter",
                      help="T->O data (default %(default)s)")
    data.add_argument("--sine-period", type=float, default=1.0, help="seconds per sine turn")
    data.add_argument("--value", default="", help="hex bytes of the constant pattern")
    data.add_argument("--timestamp", action="store_true",
                      help="first 8 data bytes: send time, CLOCK_MONOTONIC ns, little-endian")
    data.add_argument("--rate", type=float,
                      help="T->O datagrams/s per connection, overriding the RPI (reported as API)")
    data.add_argument("--count", type=int, default=0,
                      help="stop producing after N datagrams per connection (default: never)")

    mc = p.add_argument_group("multicast T->O")
    mc.add_argument("--t2o-multicast", choices=("refuse", "offer", "require", "impose"), default="refuse",
                    help="refuse multicast T->O (0x0124), offer it beside point-to-point, require "
                         "it (point-to-point gets 0x0124) or impose it (a point-to-point request "
                         "is answered with a group) (default %(default)s)")
    mc.add_argument("--multicast-group", default="239.192.1.32",
                    help="group of the first multicast connection, the next one +1 (default %(default)s)")
    mc.add_argument("--multicast-port", type=int, default=2222,
                    help="port multicast replies name, 0 for an unusable reply (default %(default)s)")

    quirks = p.add_argument_group("device quirks")
    quirks.add_argument("--error-trailing-item", action="store_true",
                        help="error replies to SendRRData carry a T->O sockaddr item after the "
                             "items their count declares")
    quirks.add_argument("--reply-t2o-api", type=int, dest="reply_t2o_api_us", metavar="US",
                        help="the Forward Open reply claims this T->O API (us), whatever the "
                             "production rate")

    tim = p.add_argument_group("timeouts and output")
    tim.add_argument("--session-idle", type=float, default=120.0,
                     help="close a TCP session idle this many seconds (default %(default)s)")
    tim.add_argument("--first-timeout", type=float, default=10.0,
                     help="watchdog floor before the first O->T datagram, s (default %(default)s)")
    tim.add_argument("--stats-every", type=float, default=5.0,
                     help="print counters every S seconds while they change, 0: never "
                          "(default %(default)s)")
    return p


def parse_options(argv: list[str]) -> SimPlcOptions:
    parser = build_parser()
    a = parser.parse_args(argv)
    try:
        options = SimPlcOptions(
            address=a.address, encap_port=a.encap_port, io_port=a.io_port,
            control=not a.no_control, control_port=a.control_port,
            device=DeviceConfig.from_preset(
                a.preset, t2o_size=a.t2o_size, o2t_size=a.o2t_size, config=a.config, o2t=a.o2t,
                t2o=a.t2o, o2t_heartbeat_strict=a.o2t_heartbeat_strict,
                input_only_o2t=a.input_only_o2t, max_connections=a.max_connections,
                min_rpi_us=a.min_rpi_us, listen_only_o2t=a.listen_only_o2t,
                t2o_multicast=a.t2o_multicast),
            pattern=PatternSpec(a.pattern, a.sine_period, bytes.fromhex(a.value)),
            timestamp=a.timestamp, rate=a.rate, count=a.count, session_idle_s=a.session_idle,
            first_timeout_s=a.first_timeout, foreign_address=a.foreign_address,
            stats_every_s=a.stats_every, error_trailing_item=a.error_trailing_item,
            reply_t2o_api_us=a.reply_t2o_api_us, multicast_group=a.multicast_group,
            multicast_port=a.multicast_port, control_address=a.control_address)
        options.validate()
    except ValueError as exc:
        parser.error(str(exc))
    return options
