"""The service manager's readiness protocol: datagrams such as "READY=1" to $NOTIFY_SOCKET
(a path, or an abstract name written with a leading '@')."""
from __future__ import annotations

import os
import socket

from quarvel_gateway import log


class Notifier:
    def __init__(self, address: str | None = None):
        address = address if address is not None else os.environ.get("NOTIFY_SOCKET", "")
        self._address = "\0" + address[1:] if address.startswith("@") else address
        self._last_status: str | None = None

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
