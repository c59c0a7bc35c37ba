"""A bridge process's log on its way to the supervisor: descriptor 2 becomes a pipe that a thread
drains at once, so the module's threads never wait on their own lines; lines the supervisor has
no room for wait in a bounded backlog, and past it they are dropped and counted. A start attempt's
lines can be held back and then shown or dropped: marks written into the same pipe say where the
attempt's lines begin and end, so every line keeps its place whichever thread wrote it."""
from __future__ import annotations

import os
import select
import stat
import sys
import threading
import time

# What may wait for the supervisor (over a second of debug lines at 1,000 samples/s) before lines
# are dropped. Held in this process's memory: a larger pipe would count against the user's
# pipe buffers, which a plant of a thousand bridges already strains.
BACKLOG_BYTES = 256 << 10
# A longer line goes on in pieces of this size (the module's lines are far shorter).
MAX_LINE_BYTES = 8192
DROPPED_LINE = "[WARNING] Log lines dropped while the gateway's log fell behind: dropped={}\n"
_READ_BYTES = 65536
# The marks of a hold; a NUL never starts a line of the module's or the gateway's.
HOLD_MARK = b"\0quarvel-log-hold\n"
SHOW_MARK = b"\0quarvel-log-show\n"
DROP_MARK = b"\0quarvel-log-drop\n"


class LogRelay:
    """Installed by start() when descriptor 2 is a pipe (the supervisor's); `dropped` counts the
    lines dropped so far. close() puts descriptor 2 back after forwarding what is left."""

    def __init__(self) -> None:
        self.dropped = 0
        self._unannounced = 0
        self._pending = bytearray()  # whole lines for the supervisor, in order
        self._partial = bytearray()  # the start of a line not ended yet
        self._outlet: int | None = None
        self._inlet: int | None = None
        self._thread: threading.Thread | None = None
        self._give_up_at: float | None = None
        self._held: list[bytes] | None = None  # lines since a hold mark, while one holds
        self._held_bytes = 0

    @property
    def active(self) -> bool:
        """Whether descriptor 2 goes through the relay (it does when it was a pipe at start())."""
        return self._thread is not None

    def hold(self) -> None:
        """Lines written from now on wait for show() or drop()."""
        self._mark(HOLD_MARK)

    def show(self) -> None:
        """The held lines go on, in their place."""
        self._mark(SHOW_MARK)

    def drop(self) -> None:
        """The held lines are dropped (not counted: nobody was to see them)."""
        self._mark(DROP_MARK)

    @staticmethod
    def _mark(mark: bytes) -> None:
        sys.stderr.flush()  # what Python holds goes before the mark
        os.write(2, mark)

    def start(self) -> None:
        if not stat.S_ISFIFO(os.fstat(2).st_mode):
            return  # a terminal or a file: written straight, as before
        self._outlet = os.dup(2)
        # Only this process holds the write end of the supervisor's pipe, so no other writer
        # sees it turn non-blocking.
        os.set_blocking(self._outlet, False)
        self._inlet, write_end = os.pipe()
        sys.stderr.flush()
        os.dup2(write_end, 2)
        os.close(write_end)
        self._thread = threading.Thread(target=self._run, name="log-relay", daemon=True)
        self._thread.start()

    def close(self, timeout: float = 2.0) -> None:
        """Forwards what is still on its way, for at most `timeout`, then writes straight again."""
        if self._thread is None:
            return
        sys.stderr.flush()
        self._give_up_at = time.monotonic() + timeout
        os.dup2(self._outlet, 2)  # the pipe's last write end: the relay reads to its end
        self._thread.join(timeout + 1.0)
        os.set_blocking(2, True)  # the same open file as the outlet
        self._thread = None

    # -- the relay's thread -------------------------------------------------------------
    def _run(self) -> None:
        try:
            self._relay()
        except BaseException:
            # Without the relay, descriptor 2 would fill and block the module: it writes
            # straight to the supervisor's pipe instead, where a full pipe loses lines.
            os.dup2(self._outlet, 2)
            raise

    def _relay(self) -> None:
        poller = select.poll()
        poller.register(self._inlet, select.POLLIN)
        inlet_open = True
        watching_outlet = False
        while inlet_open or self._pending:
            if bool(self._pending) != watching_outlet:
                watching_outlet = not watching_outlet
                if watching_outlet:
                    poller.register(self._outlet, select.POLLOUT)
                else:
                    poller.unregister(self._outlet)
            wait_ms = None
            if self._give_up_at is not None:
                wait_ms = max(0, int((self._give_up_at - time.monotonic()) * 1000))
            ready = poller.poll(wait_ms)
            if not ready and self._give_up_at is not None and time.monotonic() >= self._give_up_at:
                break
            for fd, _ in ready:
                if fd == self._outlet:
                    self._forward()
                    continue
                chunk = os.read(self._inlet, _READ_BYTES)
                if chunk:
                    self._take(chunk)
                else:
                    inlet_open = False
                    poller.unregister(self._inlet)
                    if self._partial:
                        self._take(b"\n")
        os.close(self._inlet)

    def _take(self, chunk: bytes) -> None:
        partial = self._partial
        partial += chunk
        start = 0
        while True:
            end = partial.find(b"\n", start)
            if end < 0:
                if len(partial) - start < MAX_LINE_BYTES:
                    break
                end = start + MAX_LINE_BYTES - 1  # a piece of a long line, as a line of its own
                self._queue(bytes(partial[start:end]) + b"\n")
                start = end
                continue
            self._queue(bytes(partial[start:end + 1]))
            start = end + 1
        del partial[:start]

    def _queue(self, line: bytes) -> None:
        if line in (HOLD_MARK, SHOW_MARK, DROP_MARK):
            held, self._held, self._held_bytes = self._held, None, 0
            if line == HOLD_MARK:
                self._held = []
            elif line == SHOW_MARK and held:
                for kept in held:
                    self._queue(kept)
            return
        if self._held is not None:
            if self._held_bytes + len(line) > BACKLOG_BYTES:
                self.dropped += 1  # held for longer than the backlog bounds: counted like the rest
                return
            self._held.append(line)
            self._held_bytes += len(line)
            return
        self._announce_drops()
        if self._unannounced or len(self._pending) + len(line) > BACKLOG_BYTES:
            self.dropped += 1
            self._unannounced += 1
            return
        self._pending += line

    def _announce_drops(self) -> None:
        """The count of a run of dropped lines, in their place, once there is room again."""
        if self._unannounced:
            notice = DROPPED_LINE.format(self._unannounced).encode()
            if len(self._pending) + len(notice) <= BACKLOG_BYTES:
                self._pending += notice
                self._unannounced = 0

    def _forward(self) -> None:
        try:
            written = os.write(self._outlet, self._pending[:_READ_BYTES])
        except BlockingIOError:
            return
        except OSError:
            # the supervisor is gone: nobody reads these lines any more
            lost = self._pending.count(b"\n")
            self.dropped += lost
            self._pending.clear()
            return
        del self._pending[:written]
        self._announce_drops()
