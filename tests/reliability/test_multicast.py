"""Multicast T->O between network namespaces (netns_multicast.py runs each scenario under
unshare --net): two bridges on port 2222 on two groups, a listen-only connection beside an owner,
a power-cycled PLC, and every start that must fail with one line and nothing left open."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from testkit.helpers import T2O_SIZE
from testkit.netns import namespaces_available

HERE = Path(__file__).resolve().parent
PLC = "10.232.0.2:44818"
CLOSED = "; the connection was closed (Forward Close)"

pytestmark = pytest.mark.skipif(not namespaces_available(), reason="needs unshare --net (root or CAP_SYS_ADMIN)")


def scenario(name: str) -> dict:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [*sys.path])))
    done = subprocess.run(["unshare", "--net", sys.executable, str(HERE / "netns_multicast.py"), name],
                          capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result.pop("left_in_peer") == [], "a simulated PLC outlived its scenario"
    return result


def multicast_request(group: str) -> dict:
    # O->T stays point-to-point (0x4806); T->O asks for multicast, scheduled, fixed, 8 + 2 bytes;
    # no T->O ID and no T->O sockaddr item are sent: the PLC chooses both.
    return {"o2t_params": "0x4806", "t2o_params": "0x280A", "t2o_id": "0x00000000", "sockaddr_t2o": None,
            "general": 0, "extended": None, "t2o_dest": f"{group}:2222"}


def without_reply_id(requests: list[dict]) -> list[dict]:
    return [{k: v for k, v in r.items() if k != "reply_t2o_id"} for r in requests]


def test_two_bridges_share_port_2222_each_on_its_own_group_binary_and_json():
    result = scenario("flow")
    assert result["started"] == [True, True]
    assert without_reply_id(result["requests"]) == [multicast_request("239.192.1.32"),
                                                     multicast_request("239.192.2.32")]
    assert result["joined"] == [
        f"Forward Open to {PLC}: joined multicast group 239.192.1.32:2222 on interface 10.232.0.1 for T->O",
        "Forward Open to 10.232.0.3:44818: joined multicast group 239.192.2.32:2222 on interface 10.232.0.1 for T->O"]
    a, b = result["a"], result["b"]
    # Every sample of each bridge is its own PLC's: the counter pattern, the constant 0xAB bytes.
    assert a["delivered"] == a["published"] == a["received"] == a["counter_samples"] >= 100
    assert a["gaps"] == 0
    assert b["delivered"] == b["published"] == b["received"] == b["constant_samples"] >= 100
    assert b["keys"] == ["data", "sequence", "size", "timestamp"]
    assert result["reconnects"] == 0
    assert result["closes"] == [0, 0]
    assert result["port_free"]


def test_two_bridges_of_one_host_share_a_stream_on_one_group_that_outlives_its_owner():
    result = scenario("shared_group")
    assert result["started"] == [True, True]
    # The owner's connection starts the stream; the input-only one (heartbeat size 2 after the
    # 0x0127 retry) is given the same group and T->O ID.
    assert [(r["o2t_params"], r["general"], r["t2o_dest"]) for r in result["requests"]] == [
        ("0x4806", 0, "239.192.1.32:2222"), ("0x4806", 1, None), ("0x4802", 0, "239.192.1.32:2222")]
    assert result["requests"][0]["reply_t2o_id"] == result["requests"][2]["reply_t2o_id"]
    assert result["shared"] == [False, None, True]
    assert result["owner"]["delivered"] == result["owner"]["counter_samples"] >= 100
    assert result["reader"]["delivered"] == result["reader"]["counter_samples"] >= 150
    assert result["reader"]["gaps"] == 0 and result["owner_only"] == []
    assert result["reconnects"] == 0 and result["port_free"]


def test_a_listen_only_connection_beside_an_owner_from_another_originator():
    result = scenario("listen_only")
    assert result["alone"] is False
    assert result["refusal"] == [
        f"Exception initializing EIP: Forward Open to {PLC} refused: general status 0x01 (connection failure), "
        "extended status 0x0119 (non-listen-only connection not opened)"]
    assert result["owner_general"] == 0 and result["with_owner"] is True
    # The owner keeps its point-to-point data while ours comes by the group.
    assert result["owner_sample_from"] == "10.232.0.2"
    assert [(r["t2o_params"], r["general"], r["extended"]) for r in result["requests"]] == [
        ("0x280A", 1, 0x0119), (f"0x48{T2O_SIZE + 2:02X}", 0, None), ("0x280A", 1, 0x0127), ("0x280A", 0, None)]
    assert result["requests"][-1]["o2t_params"] == "0x4802"  # the listen-only point is a heartbeat
    assert result["requests"][-1]["t2o_dest"] == "239.192.1.32:2222"
    assert result["delivered"] == result["published"] == result["counter_samples"] >= 100


def test_a_power_cycled_plc_is_rejoined_on_the_group_it_names_after_the_reconnect():
    result = scenario("power_cycle")
    assert result["started"] is True and result["reconnects"] == 1
    assert result["joined"] == [
        f"Forward Open to {PLC}: joined multicast group 239.192.1.32:2222 on interface 10.232.0.1 for T->O",
        f"Forward Open to {PLC}: joined multicast group 239.192.1.33:2222 on interface 10.232.0.1 for T->O"]
    assert [r["t2o_dest"] for r in result["requests"]] == ["239.192.1.32:2222", "239.192.1.33:2222"]
    assert result["delivered"] == result["published"] == result["counter_samples"] >= 100
    assert result["port_free"]


def test_datagrams_on_the_group_from_another_source_or_connection_are_dropped():
    result = scenario("foreign")
    assert result["started"] is True
    # Counted and named like every other foreign datagram (the warning holds back its count a second).
    assert [w.split(", the last one: ")[1] for w in result["warnings"]] == [
        "unknown source or connection ID from 10.232.0.3", "unknown source or connection ID from 10.232.0.2"]
    assert result["foreign_delivered"] == 0 and result["gaps"] == 0 and result["reconnects"] == 0
    assert result["delivered"] == result["published"] >= 50


REFUSALS = [
    ("requires_multicast",
     f"Exception initializing EIP: Forward Open to {PLC} refused: general status 0x01 (connection failure), "
     "extended status 0x0124 (invalid T->O connection type); the device may produce T->O as multicast only: ask "
     "for multicast: configure_connection(t2o=\"multicast\"), plant key t2o = \"multicast\"", []),
    ("no_usable_port",
     f"Exception initializing EIP: Forward Open to {PLC}: the reply names multicast group 239.192.1.32 with port "
     "0, no usable port" + CLOSED, [0]),
    ("group_outside_multicast",
     f"Exception initializing EIP: Forward Open to {PLC}: the reply names 10.9.8.7 for multicast T->O, which is "
     "not a multicast group (224.0.0.0/4)" + CLOSED, [0]),
    ("join_refused",
     f"Exception initializing EIP: Forward Open to {PLC}: cannot join multicast group 239.192.1.32 on interface "
     "10.232.0.1: No buffer space available" + CLOSED, [0]),
    ("unknown_interface",
     f"Exception initializing EIP: Forward Open to {PLC}: no network interface named qm-none to join the "
     "multicast group on" + CLOSED, [0]),
]


@pytest.mark.parametrize("name, cause, closes", REFUSALS, ids=[case[0] for case in REFUSALS])
def test_a_start_that_cannot_receive_fails_with_one_line_and_holds_nothing(name, cause, closes):
    result = scenario(name)
    assert result["started"] is False
    assert result["cause"] == [cause]
    assert result["closes"] == closes  # a connection the PLC granted is closed again
    assert result["live"] == 0 and result["port_free"]
