"""`quarvel-gateway probe`: a device test without NATS or a plant file, against the simulated PLC
working, refusing, silent, and an address where no PLC is: each a clear line and exit status."""
from __future__ import annotations

import re

import pytest

from quarvel_gateway.probe_command import describe_status
from testkit.gateway import run_gateway
from testkit.helpers import free_udp_port
from testkit.simplc_process import SimPlcProcess, pick_address

IDENTITY = ("identity: 'quarvel simplc': vendor 0, device type 12, product code 1, revision 1.1, "
            "serial 0x51A0C001, status 0x0000 (self-testing or unknown), state 3 (operational)")


def probe(address: str, *options: str) -> tuple[int, list[str]]:
    result = run_gateway(["probe", address, "--port", str(free_udp_port()), "--seconds", "1", *options])
    return result.returncode, result.stdout.splitlines()


def test_a_working_device_shows_its_identity_samples_and_the_forward_close():
    with SimPlcProcess(address=pick_address(), t2o_size=8) as plc:
        status, lines = probe(plc.address, "--t2o-size", "8", "--rpi", "10000")
        closes = plc.forward_closes()
    assert status == 0, lines
    assert lines[0].startswith(f"probing {plc.address} (config 4, O->T 2, T->O 1, T->O size 8, RPI 10000 us, port ")
    assert lines[1] == IDENTITY
    assert lines[2] == "Forward Open: accepted, API granted O->T 10000 us, T->O 10000 us"
    assert re.fullmatch(r"samples: [1-9]\d* in 1\.\d s, size 8 bytes, interval mean \d+\.\d\d ms \(min \d+\.\d\d, "
                        r"max \d+\.\d\d\) against the RPI of 10\.00 ms", lines[3]), lines[3]
    assert lines[4:] == ["Forward Close: accepted", "result: the connection works"]
    assert [close["result"]["general"] for close in closes] == [0]


@pytest.mark.parametrize("options, refusal", [
    (["--t2o-size", "16"], "general status 0x01 (connection failure), extended status 0x0128 (invalid T->O size), "
                           "expected size 10: the device expects 8 T->O data bytes, not 16"),
    (["--assemblies", "4,2,7", "--t2o-size", "8"],
     "general status 0x01 (connection failure), extended status 0x012F (inconsistent application path combination)"),
    (["--preset", "clipx", "--t2o-size", "8"],
     "general status 0x01 (connection failure), extended status 0x0315 (invalid segment in connection path)"),
])
def test_a_refusal_says_what_the_device_refused_and_its_status(options, refusal):
    with SimPlcProcess(address=pick_address(), t2o_size=8) as plc:
        status, lines = probe(plc.address, *options)
    assert status == 1
    assert lines[1:] == [IDENTITY, f"Forward Open: refused: Forward Open to {plc.address}:44818 refused: {refusal}",
                         "device status: 0x0000 (self-testing or unknown)", "result: the connection did not work"]


def test_a_silent_device_and_an_address_without_one():
    with SimPlcProcess(address=pick_address(), t2o_size=8) as plc:
        plc.tcp_mode("silent")
        silent_status, silent = probe(plc.address)
    absent = pick_address()
    absent_status, nobody = probe(absent)
    assert silent_status == absent_status == 1
    assert silent[1:] == [f"identity: not read: ListIdentity to {plc.address}:44818: no reply within 3000 ms",
                          f"Forward Open: failed: RegisterSession to {plc.address}:44818: no reply within 3000 ms",
                          "result: the connection did not work"]
    refused = f"TCP connect to {absent}:44818 failed: Connection refused"
    assert nobody[1:] == [f"identity: not read: {refused}", f"Forward Open: failed: {refused}",
                          "result: the connection did not work"]


@pytest.mark.parametrize("options, line", [
    (["--rpi", "0"], "Invalid rpi: 0"),
    (["--port", "70000"], "port must be from 0 to 65535, got 70000"),
    (["--assemblies", "4,2"], "must be three instances 1-255, CONFIG,O2T,T2O, got '4,2'"),
    (["--preset", "S7"], "--preset must be one of RM75E, ClipX (any case), got 'S7'"),
])
def test_unusable_arguments_exit_2_before_anything_is_sent(options, line):
    result = run_gateway(["probe", "127.0.0.1", *options])
    assert result.returncode == 2
    assert line in result.stderr


@pytest.mark.parametrize("word, text", [
    (0x0000, "0x0000 (self-testing or unknown)"),
    (0x0034, "0x0034 (configured, no I/O connection established)"),
    (0x0061, "0x0061 (owned, at least one I/O connection in run mode)"),
    (0x0454, "0x0454 (configured, major recoverable fault, major fault)"),
    (0x00F0, "0x00F0 (extended device status 15)"),
])
def test_the_identity_status_word_in_words(word, text):
    assert describe_status(word) == text
