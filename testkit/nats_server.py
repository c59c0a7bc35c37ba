"""Debian's nats-server on a free loopback port, for tests, the demo and benchmarks.

    with NatsServer() as server:
        server.url          # "nats://127.0.0.1:<port>"
        server.stop()       # the broker goes away as in a crash (the port is kept)
        server.start()      # and comes back on the same port
        server.pause()      # SIGSTOP: the process stalls, its sockets stay open
        server.resume()     # SIGCONT
        server.reconfigure("authorization { ... }")   # new config text, loaded by SIGHUP

    with NatsServer(monitor=True) as server:
        server.monitor_port  # its HTTP monitoring port

The client and monitoring ports come from this process's block of ports below the kernel's
ephemeral range (testkit.helpers.block_tcp_port), where no client's connection can take them as its
local port while a stopped server is away; without a block the server picks its own (-p -1, -m -1,
or -1 in its configuration). Either way it reports them in the ports file it writes
(--ports_file_dir); a restart comes back on the same client and monitoring ports. The server is ready when its ports file names its client port and it greets a
client there with its INFO line; a start that fails says what the server wrote.
"""
from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request
import weakref
from pathlib import Path

from testkit.helpers import block_tcp_port

__all__ = ["NatsServer", "free_tcp_port", "jetstream_config", "start_on_fresh_ports"]

_READY_TIMEOUT = 30.0


def free_tcp_port(host: str = "127.0.0.1") -> int:
    """A TCP port on `host` that nothing listens on right now (the kernel's choice): only for an
    address where nothing must listen, or a port that peers' configurations name before the server
    starts (cluster routes); a server that can pick its own port is given -1 instead."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


def connections(monitor_port: int, query: str = "") -> list[dict]:
    """The connections a server started with `-m monitor_port` lists on /connz (`query`, e.g.
    "state=closed&limit=1000", selects)."""
    with urllib.request.urlopen(f"http://127.0.0.1:{monitor_port}/connz?{query}", timeout=10) as reply:
        return json.load(reply).get("connections") or []


def jetstream_config(store_dir: str | os.PathLike, domain: str | None = None) -> str:
    """Configuration text of a server with JetStream on a file store in `store_dir`, under its
    own JetStream `domain` when given (as an edge host's server is)."""
    lines = [f'store_dir: "{store_dir}"'] + ([f"domain: {domain}"] if domain else [])
    return "jetstream {\n  " + "\n  ".join(lines) + "\n}"


def start_on_fresh_ports(start, give_up, configure, attempts: int = 3) -> None:
    """Servers whose configs name ports picked beforehand: start(); when a server does not start
    (a port picked was taken by someone else meanwhile: it exits at once) or a cluster does not
    form, give_up() ends what started and configure() picks fresh ports and folders, then again."""
    for attempt in range(attempts):
        try:
            start()
            return
        except (RuntimeError, TimeoutError):
            if attempt + 1 == attempts:
                raise
            give_up()
            configure()


def _executable() -> str:
    found = shutil.which("nats-server") or shutil.which("nats-server", path="/usr/sbin:/sbin")
    if not found:
        raise FileNotFoundError("nats-server not found (Debian package nats-server)")
    return found


def _greets(host: str, port: int) -> bool:
    try:
        with socket.create_connection((host, port), timeout=2.0) as sock:
            greeting = b""
            while len(greeting) < 5:
                chunk = sock.recv(5 - len(greeting))
                if not chunk:
                    return False
                greeting += chunk
            return greeting == b"INFO "
    except OSError:
        return False


def _kill(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.kill()
        process.wait()


class NatsServer:
    """One nats-server process bound to a loopback address.

    `config` is nats-server configuration text (e.g. "max_payload: 64"); `extra_args` go on the
    command line (e.g. ["--user", "alice", "--pass", "secret"]).
    """

    def __init__(self, *, host: str = "127.0.0.1", config: str | None = None, extra_args=(),
                 ready_timeout: float = _READY_TIMEOUT, port: int | None = None, monitor: bool = False):
        self.host = host
        self.port: int | None = port
        self._monitor = monitor
        self.monitor_port: int | None = None
        self.last_output = ""  # what the server wrote when a start last failed
        self._extra_args = list(extra_args)
        self._ready_timeout = ready_timeout
        self._process: subprocess.Popen | None = None
        self._finalizer = None
        self._config_path: Path | None = None
        self._ports_dir: str | None = None
        if config:
            handle, name = tempfile.mkstemp(prefix="quarvel-nats-", suffix=".conf")
            with os.fdopen(handle, "w") as file:
                file.write(config + "\n")
            self._config_path = Path(name)

    @property
    def url(self) -> str:
        if self.port is None:
            raise RuntimeError("the server was never started")
        return f"nats://{self.host}:{self.port}"

    @property
    def is_running(self) -> bool:
        return self._process is not None and self._process.poll() is None

    def start(self) -> "NatsServer":
        """Starts the server (again on the same port after stop) and waits until it is ready."""
        if self.is_running:
            return self
        if not self._launch():
            where = f" again on port {self.port}" if self.port is not None else ""
            raise RuntimeError(f"nats-server did not start{where}:\n{self.last_output}")
        return self

    def stop(self, *, graceful: bool = False) -> None:
        """Ends the server: SIGKILL by default (a crash), SIGTERM with `graceful`."""
        process, self._process = self._process, None
        if process is not None and process.poll() is None:
            process.send_signal(signal.SIGCONT)  # a paused server could not act on SIGTERM
        if self._finalizer is not None:
            self._finalizer.detach()
            self._finalizer = None
        if process is None or process.poll() is not None:
            return
        if graceful:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
                return
            except subprocess.TimeoutExpired:
                pass
        _kill(process)

    @property
    def pid(self) -> int | None:
        return self._process.pid if self.is_running else None

    def pause(self) -> None:
        """Stalls the server (SIGSTOP): connections stay open and nothing is read or answered."""
        if self._process is not None:
            self._process.send_signal(signal.SIGSTOP)

    def resume(self) -> None:
        if self._process is not None:
            self._process.send_signal(signal.SIGCONT)

    def reconfigure(self, config: str) -> None:
        """Replaces the configuration text; a running server loads it at once (SIGHUP)."""
        if self._config_path is None:
            raise RuntimeError("reconfigure needs a server started with a configuration")
        self._config_path.write_text(config + "\n")
        if self.is_running:
            self._process.send_signal(signal.SIGHUP)

    def restart(self) -> None:
        self.stop()
        self.start()

    def close(self) -> None:
        self.stop(graceful=True)
        if self._config_path is not None:
            self._config_path.unlink(missing_ok=True)
            self._config_path = None
        if self._ports_dir is not None:
            shutil.rmtree(self._ports_dir, ignore_errors=True)
            self._ports_dir = None

    def __enter__(self) -> "NatsServer":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.close()

    def _launch(self) -> bool:
        # On the first start a port of this process's block (-1, the server's own pick, when there
        # is none); a restart keeps what it got then.
        argv = [_executable(), "-a", self.host, "-p", str(self.port or block_tcp_port() or -1)]
        if self._monitor:
            argv += ["-m", str(self.monitor_port or block_tcp_port() or -1)]
        if self._config_path is not None:
            argv += ["-c", str(self._config_path)]
        if self._ports_dir is None:
            self._ports_dir = tempfile.mkdtemp(prefix="quarvel-nats-ports-")
        argv += ["--ports_file_dir", self._ports_dir]
        argv += self._extra_args
        # The server's own log goes to a file nobody reads unless the start fails (a pipe left
        # unread would stall a server that logs much).
        with tempfile.TemporaryFile() as output:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=output)
            ports_file = Path(self._ports_dir) / f"nats-server_{process.pid}.ports"
            deadline = time.monotonic() + self._ready_timeout
            while time.monotonic() < deadline:
                if process.poll() is not None:
                    break  # a port kept from an earlier start was taken meanwhile, or a bad config
                ports = _read_ports(ports_file)
                if ports is not None and _greets(self.host, ports["nats"]):
                    self.port = ports["nats"]
                    self.monitor_port = ports.get("monitoring", self.monitor_port)
                    self._process = process
                    self._finalizer = weakref.finalize(self, _kill, process)
                    return True
                time.sleep(0.02)
            _kill(process)
            output.seek(0)
            self.last_output = output.read()[-2000:].decode(errors="replace")
        return False


def _read_ports(path: Path) -> dict[str, int] | None:
    """The ports a server wrote to its ports file ({"nats": ["nats://127.0.0.1:4222"],
    "monitoring": ["http://..."], ...}) as {"nats": 4222, ...}; None before the file is whole."""
    try:
        listed = json.loads(path.read_text())
    except (OSError, ValueError):
        return None
    ports = {kind: int(urls[0].rsplit(":", 1)[1]) for kind, urls in listed.items() if urls}
    return ports if "nats" in ports else None
