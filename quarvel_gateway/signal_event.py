"""A flag that a signal handler may set: threading.Event's set/clear/is_set/wait on an eventfd,
for the stop and wake-up flags that SIGTERM, SIGINT and SIGHUP raise.

A handler runs in the main thread between two bytecodes, also inside Event.wait() while that
holds the event's lock: Event.set() in the handler then waits for that lock forever, and every
later signal's handler waits behind it. An eventfd write takes no lock.
"""
from __future__ import annotations

import os
import select
import weakref


class SignalEvent:
    def __init__(self) -> None:
        self._fd = os.eventfd(0, os.EFD_CLOEXEC | os.EFD_NONBLOCK)
        # Closed with the object, never at exit: a handler may still set it then, and a closed
        # descriptor's number may by then name another file.
        weakref.finalize(self, os.close, self._fd).atexit = False

    def set(self) -> None:
        try:
            os.eventfd_write(self._fd, 1)
        except BlockingIOError:
            pass  # the counter is full: set already

    def clear(self) -> None:
        try:
            os.eventfd_read(self._fd)
        except BlockingIOError:
            pass  # not set

    def is_set(self) -> bool:
        return self.wait(0)

    def wait(self, timeout: float | None = None) -> bool:
        """True once set (at once if set already), False when `timeout` seconds passed first.
        A signal meanwhile runs its handler and the wait goes on for what is left."""
        poller = select.poll()
        poller.register(self._fd, select.POLLIN)
        return bool(poller.poll(None if timeout is None else max(0.0, timeout) * 1000))
