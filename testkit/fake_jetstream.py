"""A JetStream API that answers what a test tells it to: a thread subscribed to $JS.<domain>.API.>
on a nats-server without JetStream, replying to every call with `reply(subject)`'s bytes.

    with NatsServer() as server, FakeJetStreamApi(server.url, "edge", lambda subject: b'{"error": "x"}') as api:
        api.reply = lambda subject: ...     # swapped while it runs
        api.calls                           # the subjects asked so far
"""
from __future__ import annotations

import threading
from typing import Callable

from testkit.nats_request import Connection

__all__ = ["FakeJetStreamApi"]


class FakeJetStreamApi:
    def __init__(self, url: str, domain: str | None, reply: Callable[[str], bytes]):
        self.reply = reply
        self.calls: list[str] = []
        self._prefix = f"$JS.{domain}.API" if domain else "$JS.API"
        self._connection = Connection(url)
        self._connection.subscribe(f"{self._prefix}.>")
        # A round trip: the subscription is in place at the server before anyone asks.
        self._connection.subscribe("_INBOX.fake_jetstream_ready")
        self._connection.publish("_INBOX.fake_jetstream_ready", b"")
        self._connection.next_message(10)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="fake-jetstream", daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                message = self._connection.next_message(0.2)
            except TimeoutError:
                continue
            except OSError:
                return  # closed
            self.calls.append(message.subject)
            if message.reply:
                self._connection.publish(message.reply, self.reply(message.subject))

    def close(self) -> None:
        self._stop.set()
        self._thread.join(5)
        self._connection.close()

    def __enter__(self) -> "FakeJetStreamApi":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()
