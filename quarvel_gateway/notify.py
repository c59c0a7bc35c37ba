"""The service manager's readiness protocol: datagrams such as "READY=1" to $NOTIFY_SOCKET
(a path, or an abstract name written with a leading '@'), the reload's RELOADING=1 and READY=1,
and the watchdog's WATCHDOG=1 when $WATCHDOG_USEC asks for it."""
from __future__ import annotations

import os
import socket
import time

from quarvel_gateway import log


class Notifier:
    def __init__(self, address: str | None = None):
        address = address if address is not None else os.environ.get("NOTIFY_SOCKET", "")
        self._address = "\0" + address[1:] if address.startswith("@") else address
        self._last_status: str | None = None
        self._watchdog_every = _watchdog_interval()
        self._watchdog_due = 0.0

    def send(self, text: str) -> None:
        if not self._address:
            return
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
                sock.sendto(text.encode(), self._address)
        except OSError as error:
            log.warning("gateway", f"Cannot notify the service manager: {error.strerror}")

    def status(self, text: str) -> None:
        """STATUS= only when it changed, so a steady plant sends nothing."""
        if text != self._last_status:
            self._last_status = text
            self.send(f"STATUS={text}")

    def reloading(self) -> None:
        """A re-read begins: the service manager holds `systemctl reload` until ready() follows."""
        self.send(f"RELOADING=1\nMONOTONIC_USEC={time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000}")

    def ready(self) -> None:
        self.send("READY=1")

    def watchdog(self) -> None:
        """WATCHDOG=1 at half the interval the service manager asked for; called by the
        supervisor's own loops, so that a supervisor stuck anywhere misses it."""
        if self._watchdog_every is None:
            return
        now = time.monotonic()
        if now >= self._watchdog_due:
            self._watchdog_due = now + self._watchdog_every
            self.send("WATCHDOG=1")


def _watchdog_interval() -> float | None:
    """Half of $WATCHDOG_USEC in seconds, when it is meant for this process ($WATCHDOG_PID)."""
    try:
        usec = int(os.environ.get("WATCHDOG_USEC", ""))
    except ValueError:
        return None
    pid = os.environ.get("WATCHDOG_PID")
    if usec <= 0 or (pid and pid != str(os.getpid())):
        return None
    return usec / 2e6
