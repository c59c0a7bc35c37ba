"""What the package hands an operator works as shipped: the plant with a store names the streams
of examples/nats, and a [nats] name gives each bridge's connection a name of its own."""
from __future__ import annotations

import json

from plant_parts import bridge_entry
from quarvel_gateway import config
from testkit.gateway import TOP, GatewayProcess, plant_toml
from testkit.helpers import wait_until
from testkit.nats_server import connections

EXAMPLES = TOP / "examples"


def test_the_store_plant_names_the_streams_of_the_nats_examples():
    plan = config.load(str(EXAMPLES / "plant-store.toml"))
    edge = json.loads((EXAMPLES / "nats" / "edge-stream.json").read_text())
    central = json.loads((EXAMPLES / "nats" / "central-stream.json").read_text())
    assert plan.store.stream == edge["name"]
    assert plan.store.central_stream == central["name"]
    assert [source["name"] for source in central["sources"]] == [edge["name"]]
    assert list(plan.store.subjects) == edge["subjects"]
    assert {b.name: b.nats_options["name"] for b in plan.bridges} == {
        "line1-clipx": "edge-site1:line1-clipx", "line2-rm75e": "edge-site1:line2-rm75e"}


def test_a_plant_name_names_each_bridges_connection(nats, plcs):
    first, second = plcs(2)
    text = plant_toml(nats.url, [bridge_entry("press", first.address), bridge_entry("oven", second.address)])
    text = text.replace("[log]", 'name = "site7"\n[log]', 1)
    with GatewayProcess(text):
        names = wait_until(lambda: _named(nats.monitor_port, {"site7:press", "site7:oven"}), timeout=60,
                           what="both bridges connected under their names")
    assert names == {"site7:press", "site7:oven"}


def _named(monitor_port: int, wanted: set[str]) -> set[str] | None:
    names = {c.get("name") for c in connections(monitor_port)} & wanted
    return names if names == wanted else None
