"""Bridges your PLC to NATS: change the arguments, run, stop with Ctrl-C.

    python3 examples/my_plc.py --plc 192.168.1.10 --nats nats://localhost:4222 \
        --subject plant.line1.clipx --preset clipx --t2o-size 32 --rpi 10000

What to pass comes from the device's EDS file or manual: the three assembly instances (or a
preset), the size of its input (T->O) assembly in bytes, and an RPI it supports.
"""
import argparse
import signal
import sys
import threading
from typing import TYPE_CHECKING

import quarvel
from quarvel.devices import ClipX, RM75E

if TYPE_CHECKING:
    from quarvel.devices import AssemblyPreset  # a name of the type stub only

PRESETS: dict[str, AssemblyPreset] = {"rm75e": RM75E, "clipx": ClipX}


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--plc", required=True, help="PLC IP address (EtherNet/IP, TCP 44818)")
    p.add_argument("--nats", default="nats://localhost:4222", help="NATS server URL")
    p.add_argument("--subject", required=True, help="NATS subject of every sample")
    p.add_argument("--preset", choices=PRESETS, default="rm75e", help="assembly instances of a known device")
    p.add_argument("--assemblies", type=int, nargs=3, metavar=("CONFIG", "O2T", "T2O"),
                   help="assembly instances, instead of a preset")
    p.add_argument("--t2o-size", type=int, required=True, help="bytes of input data the PLC sends per sample")
    p.add_argument("--rpi", type=int, default=10_000, help="requested packet interval in microseconds")
    p.add_argument("--port", type=int, default=2222, help="local UDP port for the I/O data (one per bridge)")
    p.add_argument("--json", action="store_true", help="JSON payload instead of the binary record")
    args = p.parse_args()

    preset = PRESETS[args.preset]
    config, o2t, t2o = args.assemblies or (preset.CONFIG_ASSEMBLY, preset.O2T_ASSEMBLY, preset.T2O_ASSEMBLY)
    bridge = quarvel.Quarvel(args.plc, args.nats, args.subject, use_binary_format=not args.json,
                             config_assembly=config, o2t_assembly=o2t, t2o_assembly=t2o,
                             t2o_size=args.t2o_size, rpi=args.rpi, port=args.port)
    if not bridge.start():
        print("could not start: see the [ERROR] lines above (and docs/troubleshooting.md)",
              file=sys.stderr)
        return 1

    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    while not stop.wait(5):
        print(bridge, flush=True)  # <Quarvel running=True received=... published=... reconnects=...>
    bridge.stop()
    print(bridge)
    return 0


if __name__ == "__main__":
    sys.exit(main())
