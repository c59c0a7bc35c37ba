"""Multicast T->O between namespaces: runs inside a network namespace of its own (unshare --net)
with a bridge and a nats-server, the simulated PLC in a peer namespace behind a veth pair, and
224.0.0.0/4 routed over the pair. Runs one scenario and prints one JSON line with what happened.

    unshare --net python3 tests/reliability/netns_multicast.py flow
"""
from __future__ import annotations

import json
import socket
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1]))

from testkit.campaigns.harness import use_built_module  # noqa: E402

use_built_module()

from testkit.helpers import (HOLDING_TIMEOUT_MULTIPLIER, T2O_SIZE, StderrLog, counter_data,  # noqa: E402
                             is_counter_sample, make_bridge, settle, wait_until)
from testkit.nats_server import NatsServer  # noqa: E402
from testkit.nats_subscriber import NatsSubscriber  # noqa: E402
from testkit.netns import PeerNamespace  # noqa: E402
from testkit.simplc_process import SimPlcProcess  # noqa: E402
from datagrams import datagram  # noqa: E402

LOCAL = "10.232.0.1"
PLCS = ("10.232.0.2", "10.232.0.3")
GROUPS = ("239.192.1.32", "239.192.2.32")
CONSTANT = bytes([0xAB]) * T2O_SIZE
# Sends datagrams to a group from a given source address, out of that address's interface.
GROUP_SENDER = """
import socket, sys
source, group, payloads = sys.argv[1], sys.argv[2], [bytes.fromhex(h) for h in sys.argv[3:]]
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
    sender.bind((source, 0))
    sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    for payload in payloads:
        sender.sendto(payload, (group, 2222))
print(len(payloads))
"""


def plc_in(namespace: PeerNamespace, address: str = PLCS[0], **options) -> SimPlcProcess:
    """The simulated PLC in the peer namespace, started (and stopped) by the `with` that takes it."""
    # The namespace keeps port 2222 to the PLC, as on a plant network.
    options = {"t2o_size": T2O_SIZE, "first_timeout": 3, "io_port": 2222, "t2o_multicast": "offer", **options}
    return SimPlcProcess(prefix=namespace.prefix, address=address, control_address=address, **options)


def multicast_bridge(plc: str, nats_url: str, subject: str, **kwargs):
    interface = kwargs.pop("interface", None)
    bridge = make_bridge(plc, nats_url, subject, port=2222,
                         connection_timeout_multiplier=HOLDING_TIMEOUT_MULTIPLIER, **kwargs)
    bridge.configure_connection(t2o="multicast", interface=interface)
    return bridge


def port_2222_free() -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.bind(("0.0.0.0", 2222))  # no reuse: any socket of ours left on the port fails this
            return True
        except OSError:
            return False


def request_fields(plc: SimPlcProcess) -> list[dict]:
    return [{"o2t_params": o["o2t_params"]["raw"], "t2o_params": o["t2o_params"]["raw"],
             "t2o_id": o["t2o_id"], "sockaddr_t2o": o["sockaddr_t2o"], "general": o["result"]["general"],
             "extended": o["result"].get("extended"), "t2o_dest": o["result"].get("t2o_dest"),
             "reply_t2o_id": o["result"].get("t2o_id")} for o in plc.forward_opens()]


def flow(namespace, nats, log) -> dict:
    """Two bridges on one host, both on port 2222, one binary and one JSON, each on its own group."""
    with plc_in(namespace, PLCS[0], multicast_group=GROUPS[0]) as first, \
            plc_in(namespace, PLCS[1], multicast_group=GROUPS[1], pattern="constant", value=CONSTANT) as second, \
            NatsSubscriber(nats.url, "mc.a") as sub_a, NatsSubscriber(nats.url, "mc.b") as sub_b:
        binary = multicast_bridge(first.address, nats.url, "mc.a")
        json_bridge = multicast_bridge(second.address, nats.url, "mc.b", use_binary_format=False)
        started = [binary.start(), json_bridge.start()]
        wait_until(lambda: binary.get_published_count() >= 100 and json_bridge.get_published_count() >= 100,
                   60, "100 samples on each bridge")
        binary.stop()
        json_bridge.stop()
        a, b = settle(sub_a), settle(sub_b)
        documents = [json.loads(p) for p in b]
        cycles = [int.from_bytes(p[2:6], "little") for p in a]
        return {
            "started": started,
            "requests": request_fields(first) + request_fields(second),
            "joined": [line.split("] ", 1)[1] for line in log.since(0) if "joined multicast group" in line],
            "a": {"delivered": len(a), "published": binary.get_published_count(),
                  "received": binary.get_received_count(),
                  "counter_samples": sum(1 for p in a if is_counter_sample(p, T2O_SIZE)),
                  "gaps": sum(1 for x, y in zip(cycles, cycles[1:]) if y != x + 1)},
            "b": {"delivered": len(b), "published": json_bridge.get_published_count(),
                  "received": json_bridge.get_received_count(),
                  "constant_samples": sum(1 for d in documents if bytes.fromhex(d["data"]) == CONSTANT),
                  "keys": sorted(documents[0]) if documents else []},
            "reconnects": binary.get_reconnect_count() + json_bridge.get_reconnect_count(),
            "closes": [c["result"]["general"] for c in first.forward_closes() + second.forward_closes()],
            "port_free": port_2222_free(),
        }


def shared_group(namespace, nats, log) -> dict:
    """Two bridges of one host on one PLC's stream: the owner's connection and an input-only one
    join the same group on port 2222, both get every sample, and the stream outlives the owner."""
    with plc_in(namespace, input_only_o2t=152) as plc, NatsSubscriber(nats.url, "mc.o") as sub_owner, \
            NatsSubscriber(nats.url, "mc.i") as sub_input:
        owner = multicast_bridge(plc.address, nats.url, "mc.o")
        reader = multicast_bridge(plc.address, nats.url, "mc.i", o2t_assembly=152)
        started = [owner.start(), reader.start()]
        wait_until(lambda: owner.get_published_count() >= 100 and reader.get_published_count() >= 100, 60,
                   "100 samples on each bridge")
        owner.stop()
        after = reader.get_received_count()
        wait_until(lambda: reader.get_received_count() >= after + 50, 60, "50 samples after the owner left")
        reader.stop()
        a, b = settle(sub_owner), settle(sub_input)
        cycles = [int.from_bytes(p[2:6], "little") for p in b]
        return {
            "started": started,
            "requests": request_fields(plc),
            "shared": [o["result"].get("t2o_shared") for o in plc.forward_opens()],
            "owner": {"delivered": len(a), "counter_samples": sum(1 for p in a if is_counter_sample(p, T2O_SIZE))},
            "reader": {"delivered": len(b), "counter_samples": sum(1 for p in b if is_counter_sample(p, T2O_SIZE)),
                       "gaps": sum(1 for x, y in zip(cycles, cycles[1:]) if y != x + 1)},
            # One stream: every cycle the owner got once the reader was there, the reader got too.
            "owner_only": [c for c in (int.from_bytes(p[2:6], "little") for p in a)
                           if cycles and c >= cycles[0] and c not in set(cycles)],
            "reconnects": owner.get_reconnect_count() + reader.get_reconnect_count(),
            "port_free": port_2222_free(),
        }


def listen_only(namespace, nats, log) -> dict:
    """An owner (point-to-point, from a second originator) and our listen-only multicast connection."""
    from testkit.originator import Originator, assembly_path
    with plc_in(namespace, listen_only_o2t=153) as plc, NatsSubscriber(nats.url, "mc.lo") as subscriber:
        bridge = multicast_bridge(plc.address, nats.url, "mc.lo", o2t_assembly=153)
        mark = log.mark()
        alone = bridge.start()
        refusal = [line.split("] ", 1)[1] for line in log.since(mark) if "Exception initializing EIP" in line]
        with Originator(plc.address, local_ip=LOCAL) as owner:
            owner.register()
            reply, opened = owner.forward_open(assembly_path(4, 2, 1), t2o_size=T2O_SIZE + 2)
            assert opened is not None, (reply, plc.forward_opens()[-1])
            owner.start_heartbeats(opened)
            with_owner = bridge.start()
            wait_until(lambda: bridge.get_published_count() >= 100, 60, "100 samples")
            owner_sample = owner.recv_t2o(timeout=10)
            bridge.stop()
            owner.stop_heartbeats()
            owner.forward_close(opened)
        payloads = settle(subscriber)
        return {
            "alone": alone, "refusal": refusal, "owner_general": reply.general, "with_owner": with_owner,
            "owner_sample_from": owner_sample.source[0] if hasattr(owner_sample, "source") else None,
            "requests": request_fields(plc),
            "delivered": len(payloads), "published": bridge.get_published_count(),
            "counter_samples": sum(1 for p in payloads if is_counter_sample(p, T2O_SIZE)),
        }


def power_cycle(namespace, nats, log) -> dict:
    """The PLC restarts: the bridge reconnects, leaves the old group and joins the one it is given now."""
    with plc_in(namespace) as plc, NatsSubscriber(nats.url, "mc.pc") as subscriber:
        bridge = multicast_bridge(plc.address, nats.url, "mc.pc")
        started = bridge.start()
        wait_until(lambda: bridge.get_published_count() >= 50, 60, "50 samples")
        plc.restart(down_s=1)
        wait_until(lambda: bridge.get_reconnect_count() >= 1, 90, "the reconnection")
        after = bridge.get_published_count()
        wait_until(lambda: bridge.get_published_count() >= after + 50, 60, "50 samples after the reconnection")
        bridge.stop()
        payloads = settle(subscriber)
        return {
            "started": started, "reconnects": bridge.get_reconnect_count(),
            "joined": [line.split("] ", 1)[1] for line in log.since(0) if "joined multicast group" in line],
            "requests": request_fields(plc),
            "delivered": len(payloads), "published": bridge.get_published_count(),
            "counter_samples": sum(1 for p in payloads if is_counter_sample(p, T2O_SIZE)),
            "port_free": port_2222_free(),
        }


def foreign(namespace, nats, log) -> dict:
    """Datagrams on our group that are not our connection's: another host with our connection ID
    and the next sequence numbers, and the PLC's own address with another connection ID."""
    with plc_in(namespace) as plc, NatsSubscriber(nats.url, "mc.f") as subscriber:
        bridge = multicast_bridge(plc.address, nats.url, "mc.f")
        started = bridge.start()
        wait_until(lambda: bridge.get_received_count() >= 20, 60, "20 samples")
        connection = plc.state()["connections"][0]
        connection_id = int(connection["t2o_id"], 16)
        sequence = connection["t2o"]["encap_seq"]
        forged = bytes(2) + bytes([0xEE]) * T2O_SIZE
        warnings = []
        for source, cid in ((PLCS[1], connection_id), (PLCS[0], connection_id ^ 0x5A5A)):
            mark = log.mark()
            payloads = [datagram(cid, sequence + 1000 + n, forged).hex() for n in range(100)]
            subprocess.run([*namespace.prefix, sys.executable, "-c", GROUP_SENDER, source, GROUPS[0], *payloads],
                           check=True, capture_output=True)
            warnings.append(log.wait_for(rf"Dropped \d+ datagram\(s\) .* from {source.replace('.', '[.]')}:", 30,
                                         since=mark).split("] ", 1)[1])
        received = bridge.get_received_count()
        wait_until(lambda: bridge.get_received_count() >= received + 30, 60, "samples after")
        bridge.stop()
        payloads = settle(subscriber)
        cycles = [int.from_bytes(p[2:6], "little") for p in payloads]
        return {
            "started": started, "warnings": [w.rsplit(":", 1)[0] for w in warnings],
            "reconnects": bridge.get_reconnect_count(),
            "delivered": len(payloads), "published": bridge.get_published_count(),
            "foreign_delivered": sum(1 for p in payloads if not is_counter_sample(p, T2O_SIZE)),
            "gaps": sum(1 for x, y in zip(cycles, cycles[1:]) if y != x + 1),
        }


def refusal(namespace, nats, log, *, plc_options: dict, multicast: bool = True, interface: str | None = None,
            sysctl: str | None = None) -> dict:
    """A start that must fail: its cause line, what the PLC saw, and whether anything stayed open."""
    if sysctl:
        subprocess.run(["sysctl", "-q", "-w", sysctl], check=True)
    with plc_in(namespace, **plc_options) as plc:
        if multicast:
            bridge = multicast_bridge(plc.address, nats.url, "mc.no", interface=interface)
        else:
            bridge = make_bridge(plc.address, nats.url, "mc.no", port=2222)
        mark = log.mark()
        started = bridge.start()
        texts = [line.split("] ", 1)[1] for line in log.since(mark) if line.startswith("[")]
        wait_until(lambda: plc.state()["sessions"] == [], 10, "the session to be closed at the PLC")
        return {
            "started": started,
            "cause": [t for t in texts if t.startswith("Exception initializing EIP")],
            "last": texts[-1] if texts else None,
            "requests": request_fields(plc),
            "closes": [c["result"]["general"] for c in plc.forward_closes()],
            "live": plc.stats()["live_connections"],
            "port_free": port_2222_free(),
        }


SCENARIOS = {
    "flow": flow,
    "listen_only": listen_only,
    "shared_group": shared_group,
    "power_cycle": power_cycle,
    "foreign": foreign,
    "requires_multicast": lambda ns, nats, log: refusal(ns, nats, log, plc_options={"t2o_multicast": "require"},
                                                        multicast=False),
    "no_usable_port": lambda ns, nats, log: refusal(ns, nats, log, plc_options={"multicast_port": 0}),
    "group_outside_multicast": lambda ns, nats, log: refusal(ns, nats, log,
                                                             plc_options={"multicast_group": "10.9.8.7"}),
    "join_refused": lambda ns, nats, log: refusal(ns, nats, log, plc_options={},
                                                  sysctl="net.ipv4.igmp_max_memberships=0"),
    "unknown_interface": lambda ns, nats, log: refusal(ns, nats, log, plc_options={}, interface="qm-none"),
}


def main() -> None:
    scenario = SCENARIOS[sys.argv[1]]
    with PeerNamespace(LOCAL, PLCS, names=("qm-a", "qm-b"), multicast=True) as namespace, \
            StderrLog() as log, NatsServer() as nats:
        result = scenario(namespace, nats, log)
        result["left_in_peer"] = namespace.processes()  # every simulated PLC stopped
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
