"""The two Forward Opens the bridge sends, point-to-point and multicast T->O, captured on the veth
pair to a simulated PLC in a peer namespace and decoded by tshark: prints each request's and
reply's connection fields as tshark reads them, and the number of malformed packets.

    tools/toolchain run unshare --net python3 bench/multicast_capture.py [--keep FILE.pcapng]
"""
from __future__ import annotations

import argparse
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOP))

from testkit.campaigns.harness import use_built_module  # noqa: E402

use_built_module()

from testkit.helpers import StderrLog, make_bridge, wait_until  # noqa: E402
from testkit.nats_server import NatsServer  # noqa: E402
from testkit.netns import PeerNamespace  # noqa: E402
from testkit.simplc_process import SimPlcProcess  # noqa: E402

LOCAL, PLC = "10.234.0.1", "10.234.0.2"
FIELDS = ("cip.cm.conn_serial_num", "cip.cm.ot_net_params", "cip.cm.to_net_params", "cip.cm.fwo.type",
          "cip.cm.ot_connid", "cip.cm.to_connid", "enip.cpf.typeid", "enip.sinaddr", "enip.sinport")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", help="also write the capture here")
    args = parser.parse_args()
    pcap = Path(tempfile.mkdtemp()) / "forward-opens.pcapng"
    with PeerNamespace(LOCAL, (PLC,), names=("qc-a", "qc-b"), multicast=True) as namespace, \
            StderrLog(), NatsServer() as nats, \
            SimPlcProcess(prefix=namespace.prefix, address=PLC, control_address=PLC, io_port=2222, t2o_size=8,
                          t2o_multicast="offer") as plc:
        dumpcap = subprocess.Popen(["dumpcap", "-q", "-i", "qc-a", "-w", str(pcap)], stderr=subprocess.PIPE, text=True)
        time.sleep(2)  # dumpcap's start, which it reports on no channel we can wait on
        for t2o in ("point-to-point", "multicast"):
            bridge = make_bridge(PLC, nats.url, "capture", t2o_size=8, port=2222, connection_timeout_multiplier=7)
            bridge.configure_connection(t2o=t2o)
            assert bridge.start(), t2o
            wait_until(lambda: bridge.get_received_count() >= 20, 30, "20 samples")
            bridge.stop()
        time.sleep(1)  # the last packets into the file
        dumpcap.send_signal(signal.SIGINT)
        dumpcap.wait(15)
    if args.keep:
        shutil.copy(pcap, args.keep)
    decode = ["tshark", "-r", str(pcap), "-d", "udp.port==2222,enip"]
    opens = subprocess.run(decode + ["-Y", "cip.service == 0x54 || cip.service == 0xd4",
                                     "-T", "fields", "-e", "frame.number", "-e", "cip.service",
                                     *[arg for field in FIELDS for arg in ("-e", field)]],
                           capture_output=True, text=True, check=True).stdout
    verbose = subprocess.run(decode + ["-V", "-Y", "cip.service == 0x54 || cip.service == 0xd4"],
                             capture_output=True, text=True, check=True).stdout
    malformed = subprocess.run(decode + ["-Y", "_ws.malformed || _ws.expert.severity == error"],
                               capture_output=True, text=True, check=True).stdout
    total = subprocess.run(decode, capture_output=True, text=True, check=True).stdout
    print("# frame, service, then " + ", ".join(FIELDS))
    print(opens.strip())
    print("# the Forward Open parts of tshark's verbose decode")
    keep = ("Forward Open", "Network Connection Parameters", "Connection Type", "Priority", "Connection Size",
            "Network Connection ID", "Socket Address", "sin_addr", "sin_port", "Connection Serial", "API")
    print("\n".join(line for line in verbose.splitlines() if any(k in line for k in keep)))
    print(f"# packets: {len(total.splitlines())}, malformed or in error: {len(malformed.splitlines())}")


if __name__ == "__main__":
    main()
