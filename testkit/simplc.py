"""A simulated PLC: an EtherNet/IP adapter with class-1 I/O, standard library only.

`SimPlc` runs one I/O thread (encapsulation sessions, O->T datagrams, watchdogs, control
channel) and one production thread (T->O); `python3 -m testkit.simplc` is its command form.
"""
from __future__ import annotations

import ipaddress
import random
import selectors
import signal
import socket
import struct
import sys
import threading
import time
from collections import deque
from typing import Callable

from . import faults
from . import statuses as st
from .connection_manager import ConnectionManager
from .control import ControlServer
from .encapsulation import EncapSession
from .events import EventLog, Sink, print_sink
from .io_connection import IoConnection
from .patterns import PatternSpec
from .production import Producer, ProductionEngine
from .simplc_options import SimPlcOptions, parse_options
from .wire import ITEM_SOCKADDR_T2O, encode_sockaddr
from .wire import ITEM_IDENTITY, Writer, encode_sockaddr, hexstr

__all__ = ["SimPlc", "SimPlcOptions", "main"]

TCP_MODES = ("normal", "refuse", "silent")
_MAX_DATAGRAMS_PER_WAKE = 1000
_SOCKET_BUFFER = 1 << 20


class _Call:
    """A function handed to the I/O thread, and its outcome for the caller."""

    def __init__(self, fn: Callable) -> None:
        self._fn = fn
        self._done = threading.Event()
        self._value = None
        self._error: BaseException | None = None

    def run(self) -> None:
        try:
            self._value = self._fn()
        except BaseException as exc:  # handed to the calling thread
            self._error = exc
        self._done.set()

    def result(self, timeout: float):
        if not self._done.wait(timeout):
            raise TimeoutError("the simulated PLC's I/O thread did not answer")
        if self._error is not None:
            raise self._error
        return self._value


class SimPlc:
    """The adapter. Methods may be called from any thread; they run on the I/O thread."""

    def __init__(self, options: SimPlcOptions | None = None, *, sink: Sink | None = None,
                 on_quit: Callable[[], None] | None = None) -> None:
        self.options = options or SimPlcOptions()
        self.options.validate()
        self.events_log = EventLog(sink)
        self._on_quit = on_quit
        self.encap_port: int | None = None
        self.io_port: int | None = None
        self.control_port: int | None = None
        self._sel = selectors.DefaultSelector()
        self._listener: socket.socket | None = None
        self._listener_registered = False
        self._io: socket.socket | None = None
        self._control: ControlServer | None = None
        self._foreign: socket.socket | None = None
        self._wake_r, self._wake_w = socket.socketpair()
        self._sessions: dict[socket.socket, EncapSession] = {}
        self._calls: deque = deque()
        self._timers: list[tuple[int, Callable[[], None]]] = []
        self._tcp_mode = "normal"
        self._down = False  # restarting: the encapsulation port is closed
        self._thread: threading.Thread | None = None
        self._stopping = False
        self._engine: ProductionEngine | None = None
        self._manager: ConnectionManager | None = None
        self._last_stats: tuple | None = None

    # -- life -------------------------------------------------------------------------
    def start(self) -> SimPlc:
        o = self.options
        try:
            self._io = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            for opt in (socket.SO_RCVBUF, socket.SO_SNDBUF):
                self._io.setsockopt(socket.SOL_SOCKET, opt, _SOCKET_BUFFER)
            self._bind(self._io, (o.address, o.io_port), "I/O")
            self.io_port = self._io.getsockname()[1]
            # Multicast T->O as devices produce it: TTL 1 (the local subnet only), out of the
            # interface of the listen address.
            self._io.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
            if o.address != "0.0.0.0":
                self._io.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(o.address))
            self.encap_port = o.encap_port
            self._open_listener()
            if o.control:
                control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                try:
                    self._bind(control, (o.control_address, o.control_port), "control")
                except OSError:
                    control.close()
                    raise
                self._control = ControlServer(control, self._sel, self)
                self.control_port = self._control.port
        except OSError:
            self._close_sockets()
            raise
        self._engine = ProductionEngine(self._io, self._production_finished)
        self._manager = ConnectionManager(
            o.device, self._engine, self.events_log, io_port=self.io_port, pattern=o.pattern,
            timestamp=o.timestamp, rate=o.rate, count=o.count, first_timeout_s=o.first_timeout_s,
            reply_t2o_api_us=o.reply_t2o_api_us, multicast_group=o.multicast_group,
            multicast_port=o.multicast_port,
            produce_multicast=not ipaddress.IPv4Address(o.address).is_loopback and o.address != "0.0.0.0",
            close_sessions_from=self._close_sessions_from)
        self._wake_r.setblocking(False)
        self._sel.register(self._wake_r, selectors.EVENT_READ, self._on_wake)
        self._sel.register(self._io, selectors.EVENT_READ, self._on_io)
        if self._control is not None:
            self._control.register()
        self._apply_listener_state()
        if o.stats_every_s > 0:
            self._add_timer(o.stats_every_s, self._stats_tick)
        self._engine.start()
        self._thread = threading.Thread(target=self._loop, name="simplc-io", daemon=True)
        self._thread.start()
        self.events_log.emit(
            "listening", address=o.address, encap_port=self.encap_port, io_port=self.io_port,
            control_port=self.control_port, control_address=o.control_address, device=o.device.to_json(),
            pattern=o.pattern.build(o.device.points[0].t2o_size).to_json(),
            timestamp=o.timestamp, rate=o.rate, count=o.count, session_idle_s=o.session_idle_s,
            first_timeout_s=o.first_timeout_s)
        return self

    def stop(self) -> None:
        """Stops both threads and closes every socket; safe to call more than once."""
        if self._thread is not None:
            self._stopping = True
            self._wake()
            self._thread.join()
            self._thread = None
        if self._engine is not None:
            self._engine.stop()
            self._engine = None
            for session in list(self._sessions.values()):
                self._close_session(session, "stop")
            self._close_sockets()
            self.events_log.emit("stopped")

    def __enter__(self) -> SimPlc:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def _bind(self, sock: socket.socket, addr: tuple[str, int], what: str) -> None:
        try:
            sock.bind(addr)
        except OSError as exc:
            raise OSError(exc.errno, f"cannot bind the {what} port {addr[0]}:{addr[1]}: "
                                     f"{exc.strerror}") from None

    def _close_sockets(self) -> None:
        for sock in (self._listener, self._io, self._foreign):
            if sock is not None:
                sock.close()
        if self._control is not None:
            self._control.close()
        self._listener = self._io = self._control = self._foreign = None
        self._wake_r.close()
        self._wake_w.close()
        self._sel.close()

    # -- running on the I/O thread ----------------------------------------------------
    def _wake(self) -> None:
        try:
            self._wake_w.send(b"\0")
        except (BlockingIOError, OSError):
            pass  # already pending, or closed

    def _call(self, fn: Callable):
        """Runs fn on the I/O thread (directly when not running or already there)."""
        thread = self._thread
        if thread is None or threading.current_thread() is thread:
            return fn()
        call = _Call(fn)
        self._calls.append(call)
        self._wake()
        return call.result(timeout=30)

    def _add_timer(self, delay_s: float, fn: Callable[[], None]) -> None:
        self._timers.append((time.monotonic_ns() + int(delay_s * 1e9), fn))

    def _loop(self) -> None:
        while not self._stopping:
            try:
                for key, mask in self._sel.select(self._select_timeout()):
                    key.data(key.fileobj, mask)
                while self._calls:
                    self._calls.popleft().run()
                now = time.monotonic_ns()
                self._manager.check_timeouts(now)
                self._check_sessions(now)
                due = [t for t in self._timers if t[0] <= now]
                self._timers = [t for t in self._timers if t[0] > now]
                for _, fn in due:
                    fn()
            except Exception:
                # A fault in one handler must not leave the adapter deaf.
                import traceback  # rare; kept out of the start-up path
                self.events_log.emit("internal_error", traceback=traceback.format_exc())

    def _select_timeout(self) -> float:
        now = time.monotonic_ns()
        deadlines = [t for t, _ in self._timers]
        conn_deadline = self._manager.next_deadline_ns()
        if conn_deadline is not None:
            deadlines.append(conn_deadline)
        idle_ns = int(self.options.session_idle_s * 1e9)
        deadlines += [s.last_rx_ns + idle_ns for s in self._sessions.values()]
        if not deadlines:
            return 0.5
        return min(0.5, max(0.0, (min(deadlines) - now) / 1e9))

    def _on_wake(self, sock: socket.socket, mask: int) -> None:
        try:
            while sock.recv(4096):
                pass
        except BlockingIOError:
            pass

    # -- encapsulation port -----------------------------------------------------------
    def _open_listener(self) -> None:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self._bind(sock, (self.options.address, self.encap_port), "encapsulation")
            sock.listen(16)
        except OSError:
            sock.close()
            raise
        sock.setblocking(False)
        self.encap_port = sock.getsockname()[1]
        self._listener = sock
        self._listener_registered = False

    def _close_listener(self) -> None:
        if self._listener is not None:
            if self._listener_registered:
                self._sel.unregister(self._listener)
            self._listener.close()
            self._listener = None
            self._listener_registered = False

    def _apply_listener_state(self) -> None:
        """Refuse: port closed. Silent: connections wait in the backlog, unanswered."""
        want_open = self._tcp_mode != "refuse" and not self._down
        want_accepting = want_open and self._tcp_mode == "normal"
        if not want_open:
            self._close_listener()
            return
        if self._listener is None:
            self._open_listener()
        if want_accepting and not self._listener_registered:
            self._sel.register(self._listener, selectors.EVENT_READ, self._on_accept)
            self._listener_registered = True
        elif not want_accepting and self._listener_registered:
            self._sel.unregister(self._listener)
            self._listener_registered = False

    def _on_accept(self, listener: socket.socket, mask: int) -> None:
        while True:
            try:
                sock, peer = listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            session = EncapSession(sock, peer, self, time.monotonic_ns())
            self._sessions[sock] = session
            self._sel.register(sock, selectors.EVENT_READ, self._on_session)
            self.events_log.emit("tcp_open", peer=session.peer_text)

    def _on_session(self, sock: socket.socket, mask: int) -> None:
        session = self._sessions.get(sock)
        if session is None:
            return
        if mask & selectors.EVENT_READ:
            try:
                data = sock.recv(65536)
            except BlockingIOError:
                data = None
            except OSError:
                self._close_session(session, "reset by peer")
                return
            if data == b"":
                self._close_session(session, "closed by peer")
                return
            if data and self._tcp_mode != "silent":
                session.feed(data, time.monotonic_ns())
        self._flush_session(session)

    def _flush_session(self, session: EncapSession) -> None:
        if session.outbuf:
            try:
                sent = session.sock.send(session.outbuf)
                del session.outbuf[:sent]
            except BlockingIOError:
                pass
            except OSError:
                self._close_session(session, "reset by peer")
                return
        if session.sock not in self._sessions:
            return
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if session.outbuf else 0)
        self._sel.modify(session.sock, events, self._on_session)
        if not session.outbuf:
            for action in session.take_after_send():
                action()
            if session.close_requested is not None:
                self._close_session(session, session.close_requested)

    def _close_session(self, session: EncapSession, reason: str, abortive: bool = False) -> None:
        sock = session.sock
        if self._sessions.pop(sock, None) is None:
            return
        try:
            self._sel.unregister(sock)
        except (KeyError, ValueError):
            pass
        if abortive:
            # A rebooted device has forgotten the connection: the peer sees a reset.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        sock.close()
        self.events_log.emit("session_close", peer=session.peer_text, reason=reason,
                             session=f"0x{session.handle:08X}" if session.handle else None)

    def _close_sessions_from(self, ip: str, reason: str) -> None:
        for session in [s for s in self._sessions.values() if s.peer[0] == ip]:
            self._close_session(session, reason)

    def _check_sessions(self, now_ns: int) -> None:
        if self._tcp_mode == "silent":
            return  # a hung device closes nothing either
        idle_ns = int(self.options.session_idle_s * 1e9)
        for session in [s for s in self._sessions.values() if now_ns - s.last_rx_ns >= idle_ns]:
            self._close_session(session, "idle timeout")

    # SessionHost, for EncapSession
    def new_session_handle(self) -> int:
        taken = {s.handle for s in self._sessions.values()}
        while True:
            handle = random.randrange(1, 1 << 32)
            if handle not in taken:
                return handle

    def identity_item(self) -> tuple[int, bytes]:
        ident = self.options.device.identity
        name = ident.product_name.encode("ascii")
        w = Writer().u16(1).raw(encode_sockaddr(self.encap_port, self.options.address))
        w.u16(ident.vendor).u16(ident.device_type).u16(ident.product_code)
        w.u8(ident.major).u8(ident.minor).u16(ident.status).u32(ident.serial)
        w.u8(len(name)).raw(name).u8(ident.state)
        return ITEM_IDENTITY, w.bytes()

    def cip_request(self, session: EncapSession, request: bytes, items: list):
        return self._manager.request(request, items, session.handle, session.peer)

    def uncounted_tail(self, reply: bytes) -> bytes:
        """With --error-trailing-item, an error reply carries a T->O sockaddr item after the
        items its count declares, as one widely used adapter stack sends it."""
        if not self.options.error_trailing_item or len(reply) < 3 or reply[2] == st.GS_SUCCESS:
            return b""
        return struct.pack("<HH", ITEM_SOCKADDR_T2O, 16) + encode_sockaddr(self.io_port, self.options.address)

    def emit(self, event: str, **fields) -> None:
        self.events_log.emit(event, **fields)

    # -- I/O port ---------------------------------------------------------------------
    def _on_io(self, sock: socket.socket, mask: int) -> None:
        now = time.monotonic_ns()
        for _ in range(_MAX_DATAGRAMS_PER_WAKE):
            try:
                data, source = sock.recvfrom(65535, socket.MSG_DONTWAIT)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                continue  # e.g. an ICMP error queued on the socket
            self._manager.on_o2t(data, source, now)

    def _production_finished(self, producer: Producer) -> None:
        # Called on the production thread; the connection table belongs to the I/O thread.
        self._calls.append(_Call(lambda: self._manager.production_finished(producer)))
        self._wake()

    def _stats_tick(self) -> None:
        stats = self._manager.stats()
        summary = (stats["o2t_accepted"], stats["t2o_sent"], len(stats["connections"]))
        if summary != self._last_stats and (stats["connections"] or self._last_stats):
            self.events_log.emit("stats", o2t_accepted=stats["o2t_accepted"],
                                 t2o_sent=stats["t2o_sent"], o2t_rejected=stats["o2t_rejected"],
                                 connections=[_short(c) for c in stats["connections"]])
        self._last_stats = summary
        self._add_timer(self.options.stats_every_s, self._stats_tick)

    # -- faults and observation: the public API ---------------------------------------
    def pause(self) -> None:
        """Stops T->O production of every connection; connections stay open."""
        def run():
            self._engine.pause()
            self.events_log.emit("paused")
        return self._call(run)

    def resume(self) -> None:
        def run():
            self._engine.resume()
            self.events_log.emit("resumed")
        return self._call(run)

    def drop_all(self) -> int:
        """Forgets every connection silently: production stops, sessions stay open."""
        def run():
            n = self._manager.drop_all()
            self.events_log.emit("drop_all", dropped=n)
            return n
        return self._call(run)

    def refuse_next(self, general: int = st.GS_CONNECTION_FAILURE, extended: int | None = None,
                    extra: tuple[int, ...] = ()) -> dict:
        """Answers the next Forward Open with this status, whatever it asks for."""
        if general == st.GS_SUCCESS:
            raise ValueError("a refusal needs a non-zero general status")
        error = st.CipError(general, extended, tuple(extra))

        def run():
            self._manager.refusal = error
            self.events_log.emit("refuse_next", **error.to_json())
            return error.to_json()
        return self._call(run)

    def set_tcp_mode(self, mode: str) -> str:
        """normal; refuse (port closed, sessions closed); silent (nothing answered)."""
        if mode not in TCP_MODES:
            raise ValueError(f"unknown tcp mode {mode!r}; known: {', '.join(TCP_MODES)}")

        def run():
            self._tcp_mode = mode
            if mode == "refuse":
                for session in list(self._sessions.values()):
                    self._close_session(session, "tcp refuse")
            self._apply_listener_state()
            self.events_log.emit("tcp_mode", mode=mode)
            return mode
        return self._call(run)

    def restart(self, down_s: float = 0.0) -> dict:
        """Like a power cycle: connections forgotten, sessions reset, port closed for down_s."""
        def run():
            dropped = self._manager.drop_all()
            self._manager.new_incarnation()
            for session in list(self._sessions.values()):
                self._close_session(session, "restart", abortive=True)
            self._down = True
            self._apply_listener_state()
            self.events_log.emit("restart", dropped=dropped, down_s=down_s)
            self._add_timer(down_s, self._restart_done)
            return {"dropped": dropped, "down_s": down_s}
        return self._call(run)

    def _restart_done(self) -> None:
        self._down = False
        self._apply_listener_state()
        self.events_log.emit("restart_done")

    def inject(self, kind: str, connection: int | None = None, count: int = 1, **params) -> dict:
        """Sends malformed or foreign datagrams towards a connection's originator."""
        if kind not in faults.INJECT_KINDS:
            raise ValueError(f"unknown injection {kind!r}; known: {', '.join(faults.INJECT_KINDS)}")

        def run():
            conn = self._pick_connection(connection)
            sock = self._foreign_socket() if kind == "foreign_source" else None
            datagram = b""
            for _ in range(count):
                datagram = self._engine.send_extra(
                    conn.producer, lambda p: faults.build(kind, p, **params), sock)
            source = sock.getsockname() if sock else (self.options.address, self.io_port)
            result = {"kind": kind, "count": count, "t2o_id": f"0x{conn.t2o_id:08X}",
                      "dest": f"{conn.t2o_dest[0]}:{conn.t2o_dest[1]}",
                      "source": f"{source[0]}:{source[1]}", "datagram": hexstr(datagram)}
            self.events_log.emit("inject", **result)
            return result
        return self._call(run)

    def _pick_connection(self, connection: int | None) -> IoConnection:
        live = [c for c in self._manager.connections.values() if c.live and c.producer]
        if connection is not None:
            live = [c for c in live if connection in (c.o2t_id, c.t2o_id)]
        if not live:
            raise ValueError("no established connection to send to")
        return max(live, key=lambda c: c.opened_ns)

    def _foreign_socket(self) -> socket.socket:
        if self._foreign is None:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                sock.bind((self.options.foreign_address, self.io_port))
            except OSError:
                sock.bind((self.options.foreign_address, 0))
            self._foreign = sock
        return self._foreign

    def skip(self, cycles: int = 0, every: int = 0, connection: int | None = None) -> dict:
        """Skips the next `cycles` T->O cycles of the newest connection (or the one with this ID),
        then every `every`-th (0: none): produced, their sequence counts used, never sent."""
        def run():
            producer = self._pick_connection(connection).producer
            self._engine.skip(producer, cycles, every)
            self.events_log.emit("skip", cycles=cycles, every=every)
            return producer.to_json()
        return self._call(run)

    def repeat(self, count: int, connection: int | None = None) -> dict:
        """The next `count` T->O datagrams repeat the last sequence count (no new data)."""
        def run():
            producer = self._pick_connection(connection).producer
            self._engine.repeat(producer, count)
            self.events_log.emit("repeat", count=count)
            return producer.to_json()
        return self._call(run)

    def set_data(self, data: bytes) -> dict:
        """Produces these bytes from now on (constant pattern)."""
        return self.set_pattern("constant", value=data)

    def set_pattern(self, name: str, *, period_s: float = 1.0, value: bytes = b"") -> dict:
        spec = PatternSpec(name, period_s, bytes(value))

        def run():
            self._manager.pattern = spec
            for conn in self._manager.connections.values():
                if conn.producer is not None:
                    self._engine.set_pattern(conn.producer, spec.build(conn.producer.pattern.size))
            info = spec.build(self.options.device.points[0].t2o_size).to_json()
            self.events_log.emit("pattern", **info)
            return info
        return self._call(run)

    def forward_opens(self) -> list[dict]:
        return self._call(lambda: list(self._manager.forward_opens))

    def forward_closes(self) -> list[dict]:
        return self._call(lambda: list(self._manager.forward_closes))

    def stats(self) -> dict:
        def run():
            stats = self._manager.stats()
            stats["connections"] = [_short(c) for c in stats["connections"]]
            stats["sessions"] = len(self._sessions)
            return stats
        return self._call(run)

    def state(self) -> dict:
        def run():
            return {
                "tcp_mode": self._tcp_mode,
                "restarting": self._down,
                "paused": self._engine.paused,
                "encap_port": self.encap_port, "io_port": self.io_port,
                "sessions": [{"peer": s.peer_text,
                              "session": f"0x{s.handle:08X}" if s.handle else None}
                             for s in self._sessions.values()],
                "connections": [c.to_json() for c in self._manager.connections.values()],
            }
        return self._call(run)

    def events(self, kind: str | None = None) -> list[dict]:
        return self.events_log.events(kind)

    def quit(self) -> dict:
        """Asks the owner of this adapter (the command form) to stop it."""
        if self._on_quit is None:
            raise ValueError("nobody to ask: stop the adapter through its owner")
        self._on_quit()
        return {"quitting": True}


def _short(conn: dict) -> dict:
    t2o = conn["t2o"] or {}
    return {"o2t_id": conn["o2t_id"], "t2o_id": conn["t2o_id"], "state": conn["state"],
            "o2t_accepted": conn["o2t_accepted"], "o2t_rejected": conn["o2t_rejected"],
            "t2o_sent": t2o.get("sent", 0), "t2o_send_errors": t2o.get("send_errors", 0),
            "t2o_resyncs": t2o.get("resyncs", 0)}


def main(argv: list[str] | None = None) -> int:
    """The command form: prints one JSON line per event until SIGTERM, SIGINT or `quit`."""
    options = parse_options(sys.argv[1:] if argv is None else argv)
    sink = print_sink(sys.stdout)
    stop = threading.Event()  # set by `quit`, from the I/O thread
    # The signals set a plain flag, not the event: a handler runs between any two bytecodes of the
    # main thread, also inside Event.wait() while it holds the event's lock, which set() would then
    # wait for forever.
    signalled: list[int] = []
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda number, _frame: signalled.append(number))
    plc = SimPlc(options, sink=sink, on_quit=stop.set)
    try:
        plc.start()
    except OSError as exc:
        sink({"event": "error", "time": round(time.time(), 6), "error": str(exc)})
        return 2
    try:
        while not signalled and not stop.is_set():
            time.sleep(0.1)
    finally:
        plc.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
