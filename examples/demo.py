"""quarvel demo: a local nats-server, a simulated PLC and one bridge between them, live.

The bridge part is what a user writes (construct with a device preset, start(), read the
counters, stop()); the rest starts the helpers and shows what arrives on NATS. Run by
tools/demo, which builds first:

    tools/demo                  # 15 s of binary samples
    tools/demo --json           # the JSON payload instead
    tools/demo --reconnect      # the PLC is switched off for 5 s: loss, retries, recovery
    tools/demo --seconds 60     # longer; Ctrl-C ends any run early and cleanly
"""
from __future__ import annotations

import argparse
import contextlib
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("QUARVEL_BUILD_DIR") or "build")
BUILD = BUILD if BUILD.is_absolute() else TOP / BUILD
sys.path[:0] = [str(BUILD / "python"), str(TOP)]  # the freshly built module, and the test kit

import quarvel  # noqa: E402
from quarvel.devices import ClipX  # noqa: E402

from consume_binary import decode_binary, int16_values  # noqa: E402
from consume_json import decode_json  # noqa: E402
from consume_values import read_values  # noqa: E402
from testkit.layouts import sine_layout  # noqa: E402
from testkit.nats_server import NatsServer, jetstream_config  # noqa: E402
from testkit.nats_subscriber import NatsSubscriber  # noqa: E402
from testkit.simplc_process import SimPlcProcess, pick_address  # noqa: E402
from quarvel_gateway.signal_event import SignalEvent  # noqa: E402

SUBJECT = "demo.clipx"
VALUES_SUBJECT = SUBJECT + ".values"
T2O_SIZE = 16  # 8 channels of int16
RPI_US = 10_000  # 100 samples per second
POWER_CYCLE_AT_S = 4
POWER_CYCLE_DOWN_S = 5.0
_IN_OWN_SESSION = "QUARVEL_DEMO_SESSION"


def say(text: str = "") -> None:
    print(f"demo | {text}" if text else "demo |", flush=True)


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("0.0.0.0", 0))
        return probe.getsockname()[1]


def plc_address() -> str:
    """127.0.0.2 when its port 44818 is free, else another loopback address."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("127.0.0.2", 44818))
            return "127.0.0.2"
        except OSError:
            return pick_address()


def take_all(subscriber: NatsSubscriber) -> list[bytes]:
    payloads = []
    with contextlib.suppress(TimeoutError):
        while True:
            payloads.append(subscriber.get(timeout=0))
    return payloads


def describe(payload: bytes, use_json: bool) -> list[str]:
    if use_json:
        sample = decode_json(payload)
        sequence, data = sample.sequence, sample.data
        lines = [f"  payload  {payload.decode()}"]
    else:
        sequence, data = decode_binary(payload)
        lines = [f"  payload  {payload[:2].hex(' ')} | {data.hex(' ')}  ({len(payload)} bytes)"]
    values = " ".join(f"{v:6d}" for v in int16_values(data))
    return [f"  sample   seq={sequence} size={len(data)} values(int16)=[{values}]"] + lines


class Totals:
    def __init__(self) -> None:
        self.delivered = 0
        self.first_seq: int | None = None
        self.last_seq: int | None = None
        self.last_payload: bytes | None = None

    def add(self, payloads: list[bytes], use_json: bool) -> None:
        for payload in payloads:
            sequence = decode_json(payload).sequence if use_json else decode_binary(payload)[0]
            if self.first_seq is None:
                self.first_seq = sequence
            self.last_seq = sequence
            self.last_payload = payload
        self.delivered += len(payloads)


def run(args: argparse.Namespace) -> int:
    stop = SignalEvent()  # not a threading.Event, whose set() in a handler can wait forever
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda *_: stop.set())
    seconds = args.seconds or (25 if args.reconnect else 15)

    with contextlib.ExitStack() as helpers:
        # With JetStream, so that the bridge can keep its layout in the registry bucket.
        store = helpers.enter_context(tempfile.TemporaryDirectory(prefix="quarvel-demo-"))
        nats = helpers.enter_context(NatsServer(config=jetstream_config(store)))
        say(f"nats-server     {nats.url}")
        plc = helpers.enter_context(SimPlcProcess(
            address=plc_address(), preset="clipx", t2o_size=T2O_SIZE, pattern="sine", sine_period=4.0))
        say(f"simulated PLC   {plc.address}:{plc.encap_port} (EtherNet/IP), ClipX assemblies, "
            f"{T2O_SIZE} bytes of sine waves per sample, I/O from UDP port {plc.io_port}")
        subscriber = helpers.enter_context(NatsSubscriber(nats.url, SUBJECT, executable=BUILD / "bin" / "quarvel-natssub"))
        say(f"subscriber      quarvel-natssub (nats.c) on subject {SUBJECT!r}")
        values_subscriber = helpers.enter_context(NatsSubscriber(nats.url, VALUES_SUBJECT,
                                                                 executable=BUILD / "bin" / "quarvel-natssub"))
        say(f"subscriber      quarvel-natssub on subject {VALUES_SUBJECT!r}: the same samples as named values")
        port = free_udp_port()
        say(f"bridge          ClipX presets, t2o_size={T2O_SIZE}, rpi={RPI_US} us, local UDP port {port}, "
            f"{'JSON' if args.json else 'binary'} payload")
        say()

        # What a user writes: one bridge per PLC data stream.
        bridge = quarvel.Quarvel(
            plc.address, nats.url, SUBJECT,
            use_binary_format=not args.json,
            config_assembly=ClipX.CONFIG_ASSEMBLY,
            o2t_assembly=ClipX.O2T_ASSEMBLY,
            t2o_assembly=ClipX.T2O_ASSEMBLY,
            t2o_size=T2O_SIZE,
            rpi=RPI_US,
            port=port,
        )
        # The sine channels named and typed (testkit.layouts): a values document per sample.
        bridge.configure_values(sine_layout(T2O_SIZE), VALUES_SUBJECT)
        if not bridge.start():
            say("start() returned False: see the [ERROR] lines above")
            return 1

        totals = Totals()
        began = time.monotonic()
        published_before = 0
        power_cycle_mark = None
        try:
            tick = 0
            while tick < seconds and not stop.wait(max(0.0, began + tick + 1 - time.monotonic())):
                tick += 1
                payloads = take_all(subscriber)
                totals.add(payloads, args.json)
                published = bridge.get_published_count()
                say(f"t={tick:3d}s  received={bridge.get_received_count()} published={published} "
                    f"subscriber={totals.delivered} reconnects={bridge.get_reconnect_count()} "
                    f"rate={published - published_before}/s")
                published_before = published
                if payloads:
                    for line in describe(payloads[-1], args.json):
                        say(line)
                if documents := take_all(values_subscriber):
                    shown = read_values(documents[-1])
                    say(f"  values   conn={shown.connection} seq={shown.sequence} "
                        + " ".join(f"{name}={value}" for name, value in shown.values.items()))
                if args.reconnect and tick == POWER_CYCLE_AT_S:
                    power_cycle_mark = plc.mark()
                    plc.restart(down_s=POWER_CYCLE_DOWN_S)
                    say(f"the simulated PLC is switched off for {POWER_CYCLE_DOWN_S:g} s: the bridge notices "
                        f"the silence, closes the connection and retries every 3 s")
                if power_cycle_mark is not None and any(
                        e.get("event") == "restart_done" for e in plc.events()[power_cycle_mark:]):
                    power_cycle_mark = None
                    say("the simulated PLC is on again: the next reconnect attempt will succeed")
            if stop.is_set():
                say("Ctrl-C")
        finally:
            say("stop()")
            bridge.stop()
        elapsed = time.monotonic() - began

        # Messages already published may still be on their way to the subscriber.
        deadline = time.monotonic() + 3
        while totals.delivered < bridge.get_published_count() and time.monotonic() < deadline:
            totals.add(subscriber.drain(0.2), args.json)

        say()
        say(f"summary: {elapsed:.1f} s, {bridge!r}")
        say(f"  the bridge received {bridge.get_received_count()} samples from the PLC and published "
            f"{bridge.get_published_count()} (on average {bridge.get_published_count() / elapsed:.0f}/s), "
            f"{bridge.get_reconnect_count()} reconnection(s)")
        say(f"  the NATS subscriber got {totals.delivered} messages"
            + (f", first sequence number {totals.first_seq}, last {totals.last_seq}" if totals.delivered else ""))
        if totals.last_payload is not None:
            for line in describe(totals.last_payload, args.json):
                say(line)
        if totals.delivered == 0:
            say("no sample reached NATS: see the [ERROR] and [WARNING] lines above")
            return 1
    return 0


def run_in_own_session(argv: list[str]) -> int:
    """Runs the demo in a session of its own and hands it Ctrl-C.

    The terminal sends Ctrl-C to every process of its foreground group; nats-server and the
    simulated PLC would die before the bridge is stopped. In a separate session only the
    demo hears it, and it stops the bridge first, then the helpers.
    """
    env = {**os.environ, _IN_OWN_SESSION: "1"}
    child = subprocess.Popen([sys.executable, __file__, *argv], env=env, stdin=subprocess.DEVNULL,
                             start_new_session=True)

    def forward(signum, frame):
        child.send_signal(signal.SIGINT)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, forward)
    return child.wait()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=0,
                        help="how long to run (default 15, with --reconnect 25)")
    parser.add_argument("--json", action="store_true", help="publish JSON instead of the binary record")
    parser.add_argument("--reconnect", action="store_true",
                        help=f"switch the simulated PLC off for {POWER_CYCLE_DOWN_S:g} s after "
                             f"{POWER_CYCLE_AT_S} s to show a loss and the reconnection")
    args = parser.parse_args()
    if args.seconds < 0:
        parser.error("--seconds must not be negative")
    if not os.environ.get(_IN_OWN_SESSION):
        return run_in_own_session(sys.argv[1:])
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
