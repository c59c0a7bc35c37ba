"""A TCP relay on loopback that a test can cut and restore: the WAN between two hosts.

    with TcpRelay(("127.0.0.1", 7422)) as relay:
        relay.port         # connect here instead of the target
        relay.cut()        # every relayed connection reset, new ones refused, until restore()
        relay.restore()

Cut resets (RST) both sides at once, as a router that drops a link makes the peers find out at
their next write; while cut, a connection is accepted and reset at once.
"""
from __future__ import annotations

import selectors
import socket
import struct
import threading


__all__ = ["TcpRelay"]

_CHUNK = 256 * 1024


def _reset(sock: socket.socket) -> None:
    try:
        # A zero linger turns close() into a reset instead of an orderly end.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    except OSError:
        pass


class TcpRelay:
    """Relays every connection made to 127.0.0.1:`port` to `target`, in one thread."""

    def __init__(self, target: tuple[str, int], port: int | None = None):
        self.target = target
        self.cuts = 0
        self.bytes_relayed = 0
        self._cut = False
        self._lock = threading.Lock()
        self._peers: dict[socket.socket, socket.socket] = {}
        self._selector = selectors.DefaultSelector()
        # Bound here, on the kernel's choice unless given: a port picked earlier could be taken.
        self._listener = socket.create_server(("127.0.0.1", port or 0), reuse_port=False)
        self.port = self._listener.getsockname()[1]
        self._listener.setblocking(False)
        self._selector.register(self._listener, selectors.EVENT_READ)
        self._wake_r, self._wake_w = socket.socketpair()
        self._selector.register(self._wake_r, selectors.EVENT_READ)
        self._running = True
        self._thread = threading.Thread(target=self._run, name="tcp-relay", daemon=True)
        self._thread.start()

    @property
    def is_cut(self) -> bool:
        return self._cut

    def cut(self) -> None:
        with self._lock:
            self._cut = True
            self.cuts += 1
        self._wake()

    def restore(self) -> None:
        with self._lock:
            self._cut = False

    def close(self) -> None:
        self._running = False
        self._wake()
        self._thread.join(timeout=10)
        for sock in list(self._peers):
            _reset(sock)
        self._listener.close()
        self._wake_r.close()
        self._wake_w.close()
        self._selector.close()

    def __enter__(self) -> "TcpRelay":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def _wake(self) -> None:
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass

    def _drop(self, sock: socket.socket) -> None:
        peer = self._peers.pop(sock, None)
        for end in (sock, peer):
            if end is None:
                continue
            self._peers.pop(end, None)
            try:
                self._selector.unregister(end)
            except (KeyError, ValueError):
                pass
            _reset(end)

    def _accept(self) -> None:
        try:
            inner, _ = self._listener.accept()
        except OSError:
            return
        if self._cut:
            _reset(inner)
            return
        try:
            outer = socket.create_connection(self.target, timeout=5)
        except OSError:
            _reset(inner)
            return
        for sock in (inner, outer):
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._selector.register(sock, selectors.EVENT_READ)
        self._peers[inner], self._peers[outer] = outer, inner

    def _run(self) -> None:
        while self._running:
            if self._cut and self._peers:
                for sock in list(self._peers):
                    self._drop(sock)
            for key, _ in self._selector.select(timeout=0.5):
                sock = key.fileobj
                if sock is self._wake_r:
                    self._wake_r.recv(4096)
                elif sock is self._listener:
                    self._accept()
                elif sock in self._peers:
                    self._pump(sock)

    def _pump(self, sock: socket.socket) -> None:
        try:
            data = sock.recv(_CHUNK)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self._drop(sock)
            return
        peer = self._peers[sock]
        try:
            # A blocking send: the relay holds back the sender as a slow link would.
            peer.settimeout(30)
            peer.sendall(data)
            peer.setblocking(False)
            self.bytes_relayed += len(data)
        except OSError:
            self._drop(sock)
