"""Network namespaces for the tests that need more than loopback: a second namespace joined to
the current one by a veth pair, optionally with the multicast route on both ends.

Run a test's script under `unshare --net` so that every address and route stays in namespaces
of its own; `namespaces_available()` says whether this machine lets us."""
from __future__ import annotations

import os
import subprocess

from testkit.helpers import wait_until


def namespaces_available() -> bool:
    try:
        return subprocess.run(["unshare", "--net", "true"], capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def run(command: list[str]) -> None:
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


class PeerNamespace:
    """A process in a fresh network namespace (the peer), joined to this one by the veth pair
    `names`: `local` on our end, `peer_addresses` on the peer's, one /24. With `multicast`,
    224.0.0.0/4 is routed over the pair on both ends. `prefix` runs a command in the peer."""

    MULTICAST_ROUTE = "224.0.0.0/4"

    def __init__(self, local: str = "10.231.0.1", peer_addresses: tuple[str, ...] = ("10.231.0.2",), *,
                 names: tuple[str, str] = ("qv-a", "qv-b"), multicast: bool = False) -> None:
        self.local = local
        self.peer_addresses = peer_addresses
        self.names = names
        self.multicast = multicast
        self._holder: subprocess.Popen | None = None

    @property
    def peer(self) -> str:
        return self.peer_addresses[0]

    @property
    def prefix(self) -> list[str]:
        return ["nsenter", "-t", str(self._holder.pid), "-n"]

    def __enter__(self) -> PeerNamespace:
        run(["ip", "link", "set", "lo", "up"])
        self._holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        try:
            ours = os.readlink("/proc/self/ns/net")
            wait_until(lambda: os.readlink(f"/proc/{self._holder.pid}/ns/net") != ours, 10, "the peer namespace")
            ours_name, peer_name = self.names
            run(["ip", "link", "add", ours_name, "type", "veth", "peer", "name", peer_name])
            run(["ip", "link", "set", peer_name, "netns", str(self._holder.pid)])
            run(["ip", "addr", "add", f"{self.local}/24", "dev", ours_name])
            run(["ip", "link", "set", ours_name, "up"])
            run(self.prefix + ["ip", "link", "set", "lo", "up"])
            for address in self.peer_addresses:
                run(self.prefix + ["ip", "addr", "add", f"{address}/24", "dev", peer_name])
            run(self.prefix + ["ip", "link", "set", peer_name, "up"])
            if self.multicast:
                run(["ip", "route", "add", self.MULTICAST_ROUTE, "dev", ours_name])
                run(self.prefix + ["ip", "route", "add", self.MULTICAST_ROUTE, "dev", peer_name])
        except BaseException:
            self.__exit__()
            raise
        return self

    def processes(self) -> list[int]:
        """The processes in the peer namespace besides the one that holds it: none should be left
        once what a test started there has stopped."""
        peer = os.readlink(f"/proc/{self._holder.pid}/ns/net")
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) != self._holder.pid:
                try:
                    if os.readlink(f"/proc/{entry}/ns/net") == peer:
                        found.append(int(entry))
                except OSError:
                    continue  # ended meanwhile
        return found

    def __exit__(self, *exc) -> None:
        # The veth pair goes with the peer's namespace.
        if self._holder is not None:
            self._holder.kill()
            self._holder.wait()
            self._holder = None
