"""Fixtures of the store-and-forward tests: the topology of examples/nats (edge server, relay,
central cluster), the simulated PLC at 1,000 samples/s, and bridges in child processes that
publish to the edge server."""
import pytest

from testkit.bridge_process import BridgeProcess
from testkit.helpers import SUBJECT, T2O_SIZE, free_udp_port, simulated_plcs
from testkit.store_topology import StoreTopology

RPI_US = 1000  # 1,000 samples/s


@pytest.fixture
def topology():
    with StoreTopology() as nodes:
        yield nodes


@pytest.fixture
def plc():
    with simulated_plcs(t2o_size=T2O_SIZE, first_timeout=5) as start:
        yield start()


@pytest.fixture
def make_bridge(topology, plc):
    """Bridges in child processes publishing SUBJECT to the edge server with acknowledgements;
    started; closed at the end of the test."""
    made = []

    def make(**kwargs):
        kwargs.setdefault("nats_options", {"acknowledged": True})
        bridge = BridgeProcess(plc.address, topology.edge.url, SUBJECT, t2o_size=T2O_SIZE, rpi=RPI_US,
                               port=free_udp_port(),
                               # (4 << 7) x 1 ms of O->T silence before the PLC drops us: 0.5 s.
                               connection_timeout_multiplier=7, **kwargs)
        made.append(bridge)
        return bridge.start()

    yield make
    for bridge in made:
        bridge.close()
