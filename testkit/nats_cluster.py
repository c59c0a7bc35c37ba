"""Three nats-server processes on loopback joined by routes, with JetStream, for tests and benchmarks.

    with NatsCluster() as cluster:
        cluster.urls                 # ["nats://127.0.0.1:<port>", ...], one per node
        cluster.seed_list            # the same, comma-separated
        cluster.nodes[0].stop()      # SIGKILL one node (NatsServer: start, pause, resume, ...)
        cluster.wait_formed()        # after bringing one back

Each node keeps its JetStream store in its own folder of one temporary directory, removed at the
end. `extra_config` is added to every node's configuration (accounts, TLS, ...).

Each node picks its own client and monitoring ports. The route ports are picked beforehand: every
node's configuration names its peers' route ports before any node starts, and a node started again
must come back on its own. A start that fails (a route port taken meanwhile) or a cluster that does
not form is given up and made again on fresh ports (start_on_fresh_ports).
"""
from __future__ import annotations

import json
import shutil
import tempfile
import time
import urllib.request
from pathlib import Path

from testkit.nats_server import NatsServer, free_tcp_port, start_on_fresh_ports

__all__ = ["NatsCluster"]

_FORM_TIMEOUT = 60.0


def _node_config(name: str, store: Path, route_port: int, peer_route_ports: list[int], extra: str) -> str:
    routes = ", ".join(f"nats-route://127.0.0.1:{port}" for port in peer_route_ports)
    return (f"server_name: {name}\n"
            f"http: 127.0.0.1:-1\n"
            f"jetstream {{ store_dir: \"{store}\", max_memory_store: 64MB, max_file_store: 512MB }}\n"
            f"cluster {{ name: quarvel, listen: 127.0.0.1:{route_port}, routes: [{routes}] }}\n"
            f"{extra}")


class NatsCluster:
    """A three-node cluster; node i is `nodes[i]` with its monitoring port `http_ports[i]`."""

    @property
    def http_ports(self) -> list[int | None]:
        return [node.monitor_port for node in self.nodes]

    def __init__(self, size: int = 3, *, extra_config: str = ""):
        self._dir = Path(tempfile.mkdtemp(prefix="quarvel-cluster-"))
        self._size, self._extra_config = size, extra_config
        self.names = [f"n{index + 1}" for index in range(size)]
        self._configure()

    def _start_nodes(self) -> None:
        for node in self.nodes:
            node.start()
        self.wait_formed()

    def _stop_nodes(self) -> None:
        for node in self.nodes:
            node.close()

    def _configure(self) -> None:
        """Nodes on freshly picked route ports (each node's config names them all), each with an
        empty store folder."""
        for name in self.names:
            shutil.rmtree(self._dir / name, ignore_errors=True)
            (self._dir / name).mkdir()
        route_ports = [free_tcp_port() for _ in range(self._size)]
        self.nodes: list[NatsServer] = []
        for index, name in enumerate(self.names):
            peers = [port for other, port in enumerate(route_ports) if other != index]
            config = _node_config(name, self._dir / name, route_ports[index], peers, self._extra_config)
            self.nodes.append(NatsServer(config=config))

    @classmethod
    def of_nodes(cls, nodes: list[NatsServer], names: list[str]) -> "NatsCluster":
        """A cluster of servers configured elsewhere (their configs name each other's routes, each
        reports its monitoring port), with their server names."""
        cluster = cls.__new__(cls)
        cluster._dir = Path(tempfile.mkdtemp(prefix="quarvel-cluster-"))
        cluster._size = None  # their ports are not ours to pick again
        cluster.nodes, cluster.names = nodes, names
        return cluster

    def node_named(self, name: str) -> int:
        """The index of the node with this server name (as JetStream names a stream's leader)."""
        return self.names.index(name)

    @property
    def urls(self) -> list[str]:
        return [node.url for node in self.nodes]

    @property
    def seed_list(self) -> str:
        return ",".join(self.urls)

    def monitor(self, index: int, endpoint: str) -> dict:
        """A monitoring endpoint of node `index` as JSON (e.g. "routez", "jsz?streams=true")."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.http_ports[index]}/{endpoint}", timeout=5) as reply:
            return json.load(reply)

    def start(self) -> "NatsCluster":
        try:
            if self._size is None:
                self._start_nodes()
            else:
                start_on_fresh_ports(self._start_nodes, self._stop_nodes, self._configure)
        except BaseException:
            self.close()
            raise
        return self

    def wait_formed(self, timeout: float = _FORM_TIMEOUT) -> None:
        """Waits until every running node is routed to every other running one and JetStream
        has a meta leader."""
        deadline = time.monotonic() + timeout
        running = [index for index, node in enumerate(self.nodes) if node.is_running]
        while True:
            try:
                if all(self._formed(index, len(running) - 1) for index in running):
                    return
            except OSError:
                pass  # monitoring not up yet
            if time.monotonic() > deadline:
                raise TimeoutError(f"NATS cluster not formed within {timeout} s: {self._state(running)}")
            time.sleep(0.2)

    def _state(self, running: list[int]) -> str:
        """Each running node's routes and JetStream meta leader, as its monitoring port shows them."""
        seen = []
        for index in running:
            try:
                routes = self.monitor(index, "routez").get("routes") or []
                meta = self.monitor(index, "jsz").get("meta_cluster") or {}
                seen.append(f"{self.names[index]}: {len(routes)} routes, meta leader {meta.get('leader')!r}")
            except OSError as error:
                seen.append(f"{self.names[index]}: monitoring {error}")
        return "; ".join(seen)

    def _formed(self, index: int, peers: int) -> bool:
        routes = self.monitor(index, "routez").get("routes") or []
        remotes = {route.get("remote_name") or route.get("remote_id") for route in routes}
        if len(remotes) < peers:
            return False
        meta = self.monitor(index, "jsz").get("meta_cluster") or {}
        return bool(meta.get("leader"))

    def publisher_node(self) -> int | None:
        """The running node that holds a connection which publishes and subscribes to nothing
        (the bridge's, as opposed to a subscriber's)."""
        for index, node in enumerate(self.nodes):
            if not node.is_running:
                continue
            connections = self.monitor(index, "connz").get("connections") or []
            if any(c.get("in_msgs", 0) > 0 and not c.get("subscriptions") for c in connections):
                return index
        return None

    def close(self) -> None:
        for node in self.nodes:
            node.close()
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self) -> "NatsCluster":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.close()
