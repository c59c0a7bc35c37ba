"""`quarvel-gateway probe PLC_ADDRESS`: a device test before a plant is written, without NATS and
without a plant file: the device's identity (ListIdentity), a trial Forward Open with the given
settings, a few seconds of samples and a Forward Close, each told in one line. Exit status 0 when
the connection worked (opened, samples came), 1 when it did not, 2 for unusable arguments."""
from __future__ import annotations

import argparse
import os
import sys

from quarvel_gateway import config

EXIT_WORKED, EXIT_FAILED, EXIT_BAD_ARGUMENTS = 0, 1, 2
# The settings check judges a whole bridge; the probe has no NATS side, so its URL and subject
# stand for a usable one.
_NO_NATS = {"nats_url": "nats://127.0.0.1:4222", "nats_subject": "probe"}
# The Identity object's status word (bits 4-7: the extended device status).
_EXTENDED_DEVICE_STATUS = {
    0: "self-testing or unknown", 1: "firmware update in progress", 2: "at least one faulted I/O connection",
    3: "no I/O connection established", 4: "non-volatile configuration bad", 5: "major fault",
    6: "at least one I/O connection in run mode", 7: "at least one I/O connection established, all in idle mode",
}
_STATUS_BITS = ((0, "owned"), (2, "configured"), (8, "minor recoverable fault"), (9, "minor unrecoverable fault"),
                (10, "major recoverable fault"), (11, "major unrecoverable fault"))
_STATES = {0: "nonexistent", 1: "self-testing", 2: "standby", 3: "operational", 4: "major recoverable fault",
           5: "major unrecoverable fault", 255: "default"}


def describe_status(word: int) -> str:
    """The Identity status word in words: "0x0034 (configured, no I/O connection established)"."""
    parts = [text for bit, text in _STATUS_BITS if word >> bit & 1]
    extended = word >> 4 & 0xF
    parts.append(_EXTENDED_DEVICE_STATUS.get(extended, f"extended device status {extended}"))
    return f"0x{word:04X} ({', '.join(parts)})"


def _identity_line(identity: dict) -> str:
    name = identity["product_name"].decode("ascii", "backslashreplace")
    state = _STATES.get(identity["state"], "vendor-specific")
    return (f"identity: {name!r}: vendor {identity['vendor_id']}, device type {identity['device_type']}, "
            f"product code {identity['product_code']}, revision {identity['revision']}, "
            f"serial 0x{identity['serial_number']:08X}, status {describe_status(identity['status'])}, "
            f"state {identity['state']} ({state})")


def _assemblies(text: str) -> tuple[int, int, int]:
    try:
        values = tuple(int(part, 0) for part in text.split(","))
    except ValueError:
        values = ()
    if len(values) != 3 or not all(1 <= v <= 255 for v in values):
        raise argparse.ArgumentTypeError(f"must be three instances 1-255, CONFIG,O2T,T2O, got {text!r}")
    return values


def _parser() -> argparse.ArgumentParser:
    defaults = config.CONSTRUCTOR_DEFAULTS
    parser = argparse.ArgumentParser(
        prog="quarvel-gateway probe",
        description="Test a PLC before writing the plant: its identity, a trial Forward Open, a few seconds "
                    "of samples, a Forward Close. No NATS, no plant file.")
    parser.add_argument("plc_address", metavar="PLC_ADDRESS")
    chosen = parser.add_mutually_exclusive_group()
    chosen.add_argument("--preset", help=f"assemblies of a device preset: {', '.join(config.PRESETS)} (any case)")
    chosen.add_argument("--assemblies", type=_assemblies, metavar="C,O,T",
                        help="configuration, O->T and T->O assembly instances (default: "
                             f"{defaults['config_assembly']},{defaults['o2t_assembly']},{defaults['t2o_assembly']})")
    parser.add_argument("--t2o-size", type=int, default=defaults["t2o_size"],
                        help=f"T->O data bytes (default: {defaults['t2o_size']})")
    parser.add_argument("--rpi", type=int, default=defaults["rpi"],
                        help=f"requested packet interval, microseconds (default: {defaults['rpi']})")
    parser.add_argument("--port", type=int, default=defaults["port"],
                        help=f"local UDP port for the T->O samples (default: {defaults['port']})")
    parser.add_argument("--seconds", type=float, default=3.0, help="how long to take samples (default: 3)")
    return parser


def main(argv: list[str]) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.preset is not None and config.canonical_preset(args.preset) is None:
        parser.error(f"--preset must be one of {', '.join(config.PRESETS)} (any case), got {args.preset!r}")
    if not 0 < args.seconds <= 3600:
        parser.error(f"--seconds must be more than 0 and at most 3600, got {args.seconds}")
    os.environ.setdefault("QUARVEL_LOG_LEVEL", "warning")  # the scanner's warnings, not its progress
    import quarvel
    if args.preset:
        assemblies = config.preset_assemblies(args.preset)
    else:
        values = args.assemblies or tuple(config.CONSTRUCTOR_DEFAULTS[k] for k in config.ASSEMBLY_KEYS)
        assemblies = dict(zip(config.ASSEMBLY_KEYS, values))
    settings = {"plc_address": args.plc_address, "t2o_size": args.t2o_size, "rpi": args.rpi, "port": args.port,
                "connection_timeout_multiplier": config.CONSTRUCTOR_DEFAULTS["connection_timeout_multiplier"]}
    # the ranges the module's types take first: outside them its check could not be called
    problems = [f"{key} must be from {low} to {high}, got {settings[key]}"
                for key, (low, high) in ((k, config.INTEGER_RANGES[k]) for k in ("t2o_size", "rpi", "port"))
                if not low <= settings[key] <= high]
    if not problems:
        problems = [line for argument, line in quarvel._settings_problems(**settings, **_NO_NATS)
                    if argument not in _NO_NATS]
    if problems:
        for line in problems:
            print(f"quarvel-gateway probe: {line}", file=sys.stderr)
        return EXIT_BAD_ARGUMENTS
    asked = (f"config {assemblies['config_assembly']}, O->T {assemblies['o2t_assembly']}, "
             f"T->O {assemblies['t2o_assembly']}, T->O size {args.t2o_size}, RPI {args.rpi} us, port {args.port}")
    print(f"probing {args.plc_address} ({asked})...", flush=True)
    report = quarvel._probe(**settings, **assemblies, listen=args.seconds)
    return tell(report, args.rpi)


def tell(report: dict, rpi_us: int) -> int:
    """Prints the report, one line a step; the exit status."""
    identity = report["identity"]
    print(_identity_line(identity) if identity else f"identity: not read: {report['identity_error']}")
    if not report["opened"]:
        if report["general_status"] is not None:
            print(f"Forward Open: refused: {report['open_error']}")
            if identity:
                print(f"device status: {describe_status(identity['status'])}")
        else:
            print(f"Forward Open: failed: {report['open_error']}")
        print("result: the connection did not work")
        return EXIT_FAILED
    print(f"Forward Open: accepted, API granted O->T {report['o2t_api']} us, T->O {report['t2o_api']} us")
    samples = report["samples"]
    line = f"samples: {samples} in {report['listened_s']:.1f} s"
    if samples:
        sizes = (f"{report['min_size']} bytes" if report["min_size"] == report["max_size"]
                 else f"{report['min_size']}-{report['max_size']} bytes")
        line += f", size {sizes}"
    if samples > 1:
        mean, least, most = (report[k] / 1000 for k in ("mean_interval_us", "min_interval_us", "max_interval_us"))
        line += (f", interval mean {mean:.2f} ms (min {least:.2f}, max {most:.2f}) "
                 f"against the RPI of {rpi_us / 1000:.2f} ms")
    if report["lost"]:
        line += "; then the connection was lost (no T->O data within its timeout)"
    print(line)
    print("Forward Close: accepted" if report["closed"] else f"Forward Close: failed: {report['close_error']}")
    if samples == 0:
        print("result: the connection opened but no sample came")
        return EXIT_FAILED
    print("result: the connection works")
    return EXIT_WORKED
