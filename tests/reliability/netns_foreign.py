"""Runs inside a network namespace of its own (unshare --net): a bridge, the simulated PLC and a
nats-server on loopback, plus a second namespace joined by a veth pair from which a host sends
the PLC's own datagrams (right connection ID, next sequence number, right size) to the bridge.
Prints one JSON line with what the bridge did with them.

    unshare --net python3 tests/reliability/netns_foreign.py
"""
from __future__ import annotations

import json
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1]))

# The campaigns' harness also puts the built module on the path.
from testkit.campaigns.harness import campaign_plc  # noqa: E402
from testkit.helpers import (HOLDING_TIMEOUT_MULTIPLIER, StderrLog, is_counter_sample, make_bridge,  # noqa: E402
                             settle, wait_until)
from testkit.netns import PeerNamespace  # noqa: E402
from datagrams import datagram  # noqa: E402

T2O_SIZE = 8
LOCAL, FOREIGN = "10.231.0.1", "10.231.0.2"
SENDER = """
import socket, sys
target, port, payloads = sys.argv[1], int(sys.argv[2]), [bytes.fromhex(h) for h in sys.argv[3:]]
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
    for payload in payloads:
        sender.sendto(payload, (target, port))
print(len(payloads))
"""


def main() -> None:
    from testkit.nats_server import NatsServer
    from testkit.nats_subscriber import NatsSubscriber

    with PeerNamespace(LOCAL, (FOREIGN,)) as other:
        with StderrLog() as log, NatsServer() as nats, NatsSubscriber(nats.url, "netns") as subscriber, \
                campaign_plc(t2o_size=T2O_SIZE, first_timeout=3) as plc:
            bridge = make_bridge(plc.address, nats.url, "netns", t2o_size=T2O_SIZE,
                                 connection_timeout_multiplier=HOLDING_TIMEOUT_MULTIPLIER)
            assert bridge.start()
            wait_until(lambda: bridge.get_received_count() >= 20, 15, "samples")
            connection = plc.state()["connections"][0]
            connection_id = int(connection["t2o_id"], 16)
            port = int(connection["t2o_dest"].split(":")[1])
            sequence = connection["t2o"]["encap_seq"]
            # Valid in every field but the source: the next sequence numbers, the announced size.
            forged = [datagram(connection_id, sequence + n, bytes(2) + bytes([0xEE]) * T2O_SIZE).hex()
                      for n in range(1, 201)]
            began = time.monotonic()
            sender = subprocess.run([*other.prefix, sys.executable, "-c", SENDER,
                                     LOCAL, str(port), *forged], check=True, capture_output=True, text=True)
            warning = log.wait_for(rf"Dropped \d+ datagram\(s\) .* from {FOREIGN.replace('.', '[.]')}:\d+", 10)
            received = bridge.get_received_count()
            wait_until(lambda: bridge.get_received_count() >= received + 30, 15, "samples after")
            running = bridge.is_running()
            bridge.stop()
            payloads = settle(subscriber)
            cycles = [int.from_bytes(p[2:6], "little") for p in payloads]
            result = {
                "sent": int(sender.stdout.strip()),
                "warning": warning,
                "seconds": time.monotonic() - began,
                "running": running,
                "reconnects": bridge.get_reconnect_count(),
                "received": bridge.get_received_count(),
                "published": bridge.get_published_count(),
                "delivered": len(payloads),
                "foreign_delivered": sum(1 for p in payloads if not is_counter_sample(p, T2O_SIZE)),
                "gaps": sum(1 for a, b in zip(cycles, cycles[1:]) if b != a + 1),
            }
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
