"""A whole exchange with the simulated PLC, captured on loopback and decoded by tshark: no
malformed packets, no error or warning expert info, and the fields where they belong."""
from __future__ import annotations

import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from testkit.originator import assembly_path
from testkit.simplc_process import pick_address


STOP_PROBE = b"stopped"  # told apart from the start's probes by its length


class Capture:
    """dumpcap on lo for one host; started and drained with probe datagrams, so no packet
    of the exchange falls before the start or after the stop."""

    def __init__(self, host: str, path: Path) -> None:
        self.host = host
        self.proc = subprocess.Popen(
            ["dumpcap", "-i", "lo", "-f", f"host {host}", "-w", str(path)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True)
        self.lines: list[str] = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.probe.bind((host, 0))

    def _read(self) -> None:
        for line in self.proc.stderr:
            self.lines.append(line)

    def count(self) -> int:
        counts = [int(m.group(1)) for line in list(self.lines)
                  if (m := re.match(r"Packets: (\d+)", line))]
        return counts[-1] if counts else -1

    def _probe_until(self, done, timeout: float = 60.0, payload: bytes = b"probe") -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            self.probe.sendto(payload, self.probe.getsockname())
            if done():
                return True
            time.sleep(0.05)
        return False

    def wait_started(self) -> bool:
        return self._probe_until(lambda: self.count() >= 1)

    def stop(self) -> None:
        # Packets are captured in order: once probes sent after the exchange are counted,
        # the exchange is in. Until then it may still sit in the kernel's capture buffer, which
        # dumpcap does not write out when it is stopped: a starved dumpcap would leave it out.
        floor = self.count()
        self.port = self.probe.getsockname()[1]
        confirmed = self._probe_until(lambda: self.count() >= floor + 3, payload=STOP_PROBE)
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(15)
        self._reader.join(5)
        self.probe.close()
        assert confirmed, f"dumpcap did not count the packets after the exchange within a minute: {self.lines}"

    def holds_the_stop_probes(self, summary: str) -> bool:
        """Whether tshark's summary of the file shows the probes sent after the exchange: on a
        loaded machine a stopped dumpcap has left the packets after its first ones out."""
        return any(re.search(rf"\b{self.port}\b.*\b{self.port}\b.*Len={len(STOP_PROBE)}\b", line)
                   for line in summary.splitlines())


@pytest.fixture
def capture(tmp_path):
    if not (shutil.which("dumpcap") and shutil.which("tshark")):
        pytest.skip("dumpcap/tshark not installed")
    started: list[Capture] = []

    def start(host: str) -> tuple[Capture, Path]:
        path = tmp_path / "exchange.pcapng"
        cap = Capture(host, path)
        started.append(cap)
        if not cap.wait_started():
            if cap.proc.poll() is None:
                cap.proc.kill()
            cap.proc.wait()
            text = "".join(cap.lines)
            if re.search(r"permission|not permitted|capabilit|privilege", text, re.I):
                pytest.skip(f"dumpcap cannot capture on lo here: {text.strip()}")
            pytest.fail(f"dumpcap did not start capturing: {text}")
        return cap, path

    yield start
    for cap in started:
        if cap.proc.poll() is None:
            cap.proc.kill()
            cap.proc.wait()


def captured_exchange(sim, originator, capture):
    """The exchange with a fresh simulated PLC, captured: the PLC, the originator, the connection,
    the decode's command line, tshark's summary and its verbose run."""
    # The standard encapsulation port, so Wireshark pairs requests with replies and
    # links the I/O datagrams to the Forward Open; the two UDP ports are decoded as ENIP.
    address = pick_address(44818)
    plc = sim(address=address, encap_port=44818, t2o_size=8)
    cap, pcap = capture(address)
    org = originator(plc)
    org.send_encap(0x63, session=0)
    org.recv_encap()
    refused, _ = org.forward_open(assembly_path(4, 2, 1), t2o_size=10, o2t_size=2)
    assert refused.words == [0x0127, 6]
    reply, opened = org.forward_open(assembly_path(4, 2, 1), t2o_size=10, rpi_us=20000,
                                     multiplier=5)
    for _ in range(3):
        org.heartbeat(opened)
        org.recv_t2o()
    assert org.forward_close(opened).general == 0
    org.unregister()
    plc.wait_event("session_close")
    cap.stop()

    decode = ["tshark", "-2", "-r", str(pcap), "-d", f"udp.port=={plc.io_port},enip",
              "-d", f"udp.port=={org.udp_port},enip"]
    summary = subprocess.run(decode, capture_output=True, text=True, timeout=60).stdout
    complete = cap.holds_the_stop_probes(summary)
    verbose = subprocess.run(decode + ["-V"], capture_output=True, text=True, timeout=60) if complete else None
    return plc, org, opened, summary, verbose


def test_whole_exchange_decodes_cleanly_in_tshark(sim, originator, capture):
    # A capture that lost its end is taken again: the decode is judged on a whole exchange.
    for _ in range(3):
        plc, org, opened, summary, verbose = captured_exchange(sim, originator, capture)
        if verbose is not None:
            break
    assert verbose is not None, f"three captures without the probes sent after the exchange:\n{summary}"
    assert verbose.returncode == 0, verbose.stderr
    text = verbose.stdout
    assert "Malformed" not in text
    assert "Expert Info (Error" not in text
    assert "Expert Info (Warning" not in text

    # The Info column of every EtherNet/IP and CIP frame, in order.
    sequence = [m.group(2) for line in summary.splitlines()
                if (m := re.search(r" (ENIP|CIP CM|CIP I/O|CIP) \d+ (.*)$", line))]
    expected_start = [
        "Register Session (Req), Session: 0x00000000",
        f"Register Session (Rsp), Session: 0x{org.session:08X}",
        "List Identity (Req)",
        "List Identity (Rsp), quarvel simplc",
        "Connection Manager - Forward Open",
        "Connection failure: Connection Manager - Forward Open",
        "Connection Manager - Forward Open",
        "Success: Connection Manager - Forward Open",
    ]
    assert sequence[:len(expected_start)] == expected_start, summary
    io = [line for line in sequence if line.startswith("Connection: ID=")]
    assert f"Connection: ID=0x{opened.o2t_id:08X}, SEQ=0000000001, O->T" in io
    assert f"Connection: ID=0x{opened.t2o_id:08X}, SEQ=0000000001, T->O" in io
    assert sequence[-3:] == [
        "Connection Manager - Forward Close",
        "Success: Connection Manager - Forward Close",
        f"Unregister Session (Req), Session: 0x{org.session:08X}",
    ], summary

    for field in [
        # the Forward Open request
        "Connection Timeout Multiplier: *128 (5)",
        "O->T RPI: 20.000ms",
        "T->O RPI: 20.000ms",
        ".... ...0 0000 0110 = Connection Size: 6 bytes",
        ".... ...0 0000 1010 = Connection Size: 10 bytes",
        "Transport Type/Trigger: 0x01, Trigger: Cyclic, Class: 1",
        "Connection Path: Assembly, Instance: 0x04, Connection Point: 0x02, Connection Point: 0x01",
        # the refusal and the grant
        "Extended Status: Invalid O->T size (0x0127)",
        "Maximum Size: 6",
        f"O->T Network Connection ID: 0x{opened.o2t_id:08x}",
        "O->T API: 20.000ms",
        "T->O API: 20.000ms",
        f"sin_port: {plc.io_port}",
        f"sin_port: {org.udp_port}",
        # the I/O datagrams, linked to the connection
        "[Data Direction: O->T (1)]",
        "[Data Direction: T->O (2)]",
        "32-bit Header: 0x00000001, Run/Idle: Run",
        "CIP Sequence Count: 1",
        "Data: 0000000004050607",
        # ListIdentity
        "Product Name: quarvel simplc",
    ]:
        assert field in text, f"{field!r} missing from the decode"
