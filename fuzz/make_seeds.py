#!/usr/bin/env python3
"""Writes the seed corpus fuzz/corpus/<target>/ from the byte layouts below, so that the seeds
stay readable and reproducible. Run it after changing a seed; commit the files it writes."""
from pathlib import Path

# A Forward Open success reply's CPF as OpENer sends it, with its O->T sockaddr item.
FO_SUCCESS = ("03 00 00 00 00 00 B2 00 1E 00 "
              "D4 00 00 00 13 00 12 00 01 00 00 20 EF BE 56 01 45 23 01 00 D0 07 00 00 A0 0F 00 00 00 00 "
              "00 80 10 00 00 02 08 AF 00 00 00 00 00 00 00 00 00 00 00 00")
FO_BOTH_SOCKADDRS = ("04 00 00 00 00 00 B2 00 20 00 "
                     "D4 00 00 00 13 00 12 00 01 00 00 20 EF BE 56 01 45 23 01 00 D0 07 00 00 D0 07 00 00 01 00 AA BB "
                     "01 80 10 00 00 02 0D 05 00 00 00 00 00 00 00 00 00 00 00 00 "
                     "00 80 10 00 00 02 08 AE 00 00 00 00 00 00 00 00 00 00 00 00")
FO_O2T_SIZE = "02 00 00 00 00 00 B2 00 12 00 D4 00 01 02 27 01 02 00 EF BE 56 01 45 23 01 00 00 00"
FO_T2O_SIZE = "02 00 00 00 00 00 B2 00 12 00 D4 00 01 02 28 01 22 00 EF BE 56 01 45 23 01 00 00 00"
FO_IN_USE = "02 00 00 00 00 00 B2 00 10 00 D4 00 01 01 00 01 EF BE 56 01 45 23 01 00 00 00"
FO_RPI = "02 00 00 00 00 00 B2 00 1A 00 D4 00 01 06 12 01 02 02 88 13 00 00 88 13 00 00 EF BE 56 01 45 23 01 00 00 00"
FO_LARGE_REFUSED = "02 00 00 00 00 00 B2 00 04 00 DB 00 08 00"
# A refusal followed by a T->O sockaddr item that the count leaves out, as one adapter stack sends it.
UNCOUNTED_T2O_SOCKADDR = " 01 80 10 00 00 02 08 AE 7F 00 00 01 00 00 00 00 00 00 00 00"
FC_SUCCESS = "02 00 00 00 00 00 B2 00 0E 00 CE 00 00 00 EF BE 56 01 45 23 01 00 00 00"
FC_REFUSED = "02 00 00 00 00 00 B2 00 10 00 CE 00 01 01 07 01 EF BE 56 01 45 23 01 00 04 00"


def b(hex_text: str) -> bytes:
    return bytes.fromhex(hex_text)


def encapsulated(command: int, body: bytes, status: int = 0, options: int = 0) -> bytes:
    """An encapsulation message; the options field carries the service the fuzz target expects."""
    return (command.to_bytes(2, "little") + len(body).to_bytes(2, "little") + (0x1234).to_bytes(4, "little")
            + status.to_bytes(4, "little") + (1).to_bytes(8, "little") + options.to_bytes(4, "little") + body)


def send_rr_data(cpf_hex: str, service: int) -> bytes:
    return encapsulated(0x6F, bytes(6) + b(cpf_hex), options=service)


SEEDS = {
    "class1_datagram": {
        "worked_example": b("02 00 02 80 08 00 01 00 00 20 2A 00 00 00 B1 00 05 00 07 00 01 0A FF"),
        "items_reversed": b("02 00 B1 00 02 00 07 00 02 80 08 00 01 00 00 20 2A 00 00 00"),
        "run_idle_header": b("02 00 02 80 08 00 01 00 00 20 2B 00 00 00 B1 00 0A 00 08 00 01 00 00 00 01 0A FF 00"),
        "heartbeat": b("02 00 02 80 08 00 13 00 12 00 01 00 00 00 B1 00 02 00 01 00"),
        "third_item": b("03 00 02 80 08 00 01 00 00 20 2A 00 00 00 B1 00 02 00 07 00 00 00 00 00"),
        "class0_address": b("02 00 A1 00 04 00 01 00 00 20 B1 00 02 00 07 00"),
    },
    "encaps_reply": {
        "forward_open_success": send_rr_data(FO_SUCCESS, 0x54),
        "forward_open_refused": send_rr_data(FO_T2O_SIZE, 0x54),
        "forward_open_refused_uncounted_item": send_rr_data(FO_O2T_SIZE + UNCOUNTED_T2O_SOCKADDR, 0x54),
        "forward_close_success": send_rr_data(FC_SUCCESS, 0x4E),
        "wrong_service": send_rr_data(FC_SUCCESS, 0x54),
        "register_session": encapsulated(0x65, b("01 00 00 00")),
        "status_invalid_session": encapsulated(0x6F, b(""), status=0x64),
    },
    "forward_open_reply": {
        "success": b("00") + b(FO_SUCCESS),
        "both_sockaddrs": b("00") + b(FO_BOTH_SOCKADDRS),
        "o2t_size_heartbeat": b("01") + b(FO_O2T_SIZE),
        "o2t_size_heartbeat_uncounted_item": b("01") + b(FO_O2T_SIZE + UNCOUNTED_T2O_SOCKADDR),
        "t2o_size": b("40") + b(FO_T2O_SIZE),
        "in_use": b("00") + b(FO_IN_USE),
        "rpi_not_acceptable": b("00") + b(FO_RPI),
        "large_not_supported": b("80") + b(FO_LARGE_REFUSED),
    },
    "forward_close_reply": {
        "success": b(FC_SUCCESS),
        "not_found": b(FC_REFUSED),
        "not_found_uncounted_item": b(FC_REFUSED + UNCOUNTED_T2O_SOCKADDR),
        "wrong_service": b("02 00 00 00 00 00 B2 00 04 00 D4 00 00 00"),
    },
}


def main() -> None:
    top = Path(__file__).resolve().parent / "corpus"
    for target, seeds in SEEDS.items():
        folder = top / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data)
        print(f"{target}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
