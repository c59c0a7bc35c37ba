"""The local stream the bridges publish into, asked through the JetStream API of the store's
server: judged (or created) before the plant starts, its state read for the metrics."""
from __future__ import annotations

import json
from typing import Any, Callable

from quarvel_gateway import store_reply
from quarvel_gateway.config import mask_urls
from quarvel_gateway.store_table import DUPLICATE_WINDOW_S, StorePlan, covered

# The JetStream API's code for a stream that does not exist.
STREAM_NOT_FOUND = 10059
# Bound of one API call's reply; the connect has its own 5 s.
API_TIMEOUT_S = 5.0
# The gateway's own connection, as the server's /connz shows it.
CONNECTION_NAME = "quarvel-gateway store"


class StoreError(Exception):
    """Its text carries the server's words (error descriptions, stream settings, nats.c's text) into
    log lines and /readyz: control characters are shown as \\xHH, so no text writes a line of its own."""

    def __init__(self, text: str):
        super().__init__("".join(c if c.isprintable() else f"\\x{ord(c):02x}" if ord(c) < 0x100 else
                                 c.encode("unicode_escape").decode() for c in text))


class StoreUnreachable(StoreError):
    """The store's server or its JetStream API did not answer."""


class StoreBadReply(StoreUnreachable):
    """The JetStream API answered with what it never gives: not JSON, or a field of the wrong type
    or range. Nothing of the reply is used."""


class StoreRefused(StoreError):
    """The stream is not what the [store] table states; the text is the one line that says so."""


def request(store: StorePlan, call: str, body: dict | None, nats_options: dict[str, Any],
            timeout: float = API_TIMEOUT_S, *, central: bool = False,
            shape: Callable[[dict], Any] = store_reply.stream_info) -> dict:
    """One JetStream API call, to the store's own domain or (`central`) the central one; the
    reply as JSON (an API error is in its "error"), its error or else the fields `shape` reads
    checked (StoreBadReply)."""
    import quarvel
    payload = json.dumps(body).encode() if body is not None else b""
    api = store.central_api if central else store.api
    try:
        reply = quarvel._nats_request(store.url, api(call), payload, timeout,
                                      **{"name": CONNECTION_NAME, **nats_options})
    except RuntimeError as error:
        text = str(error)
        if text.endswith("No responders available for request"):
            # The server is there, the JetStream API is not: the usual causes, named. The local
            # server enables JetStream before it takes clients, so for it that is the plant's
            # (or the server's) configuration; the centre's is away while the leaf connection is.
            if central:
                raise StoreUnreachable(f"{text} (no JetStream API on {api('>')[:-2]}: is the leaf "
                                       "connection to the centre up?)") from None
            raise StoreRefused(f"{text} (no JetStream API on {api('>')[:-2]}: is JetStream enabled, "
                               "and the domain right?)") from None
        raise StoreUnreachable(text) from None
    except (TypeError, ValueError) as error:  # an option file gone since the plant file was checked
        raise StoreUnreachable(str(error)) from None
    try:
        answer = json.loads(reply)
    except ValueError:
        raise StoreBadReply(f"JetStream API {call}: the reply is not JSON: {reply[:200]!r}") from None
    except RecursionError:
        raise StoreBadReply(f"JetStream API {call}: the reply is not JSON the gateway reads: nested too "
                            "deeply") from None
    if not isinstance(answer, dict):
        raise StoreBadReply(f"JetStream API {call}: the reply is not a JSON object")
    try:
        if store_reply.error(answer) is None:
            shape(answer)
    except store_reply.BadReply as bad:
        raise StoreBadReply(f"JetStream API {call}: unusable reply: {bad}") from None
    return answer


def _error_text(answer: dict) -> str:
    error = answer.get("error") or {}
    return f"{error.get('description', 'error')} (code {error.get('err_code', error.get('code', '?'))})"


def stream_config(store: StorePlan) -> dict:
    """The stream the table states, as STREAM.CREATE takes it."""
    return {"name": store.stream, "subjects": list(store.subjects), "retention": "limits", "storage": "file",
            "discard": "old", "max_age": store.max_age_ns, "max_bytes": store.max_bytes, "max_msgs": -1,
            "max_msgs_per_subject": -1, "num_replicas": 1, "duplicate_window": DUPLICATE_WINDOW_S * 10**9}


def largest_message(bridges) -> int:
    """Bytes of the largest message the plan's bridges (BridgePlans) publish, by the module's own count."""
    import quarvel
    return max((quarvel._largest_message(t2o_size=bridge.settings["t2o_size"],
                                         use_binary_format=bridge.settings["use_binary_format"])
                for bridge in bridges), default=0)


def differences(store: StorePlan, found: dict, largest: int = 0) -> list[str]:
    """What keeps the stream `found` (STREAM.INFO's config) from keeping the samples as stated:
    file storage, limits retention (nothing removed because it was read), the oldest dropped when
    full, no limits beyond the stated ones, subjects that take everything the plant publishes,
    acknowledgements, and room for the `largest` message a bridge publishes."""
    wrong = []
    for key, expected in (("storage", "file"), ("retention", "limits"), ("discard", "old")):
        if found.get(key) != expected:
            wrong.append(f"{key} {found.get(key)} (expected {expected})")
    if found.get("max_age") != store.max_age_ns:
        wrong.append(f"max_age {found.get('max_age', 0) / 1e9:g} s (expected {store.max_age_s:g} s)")
    if found.get("max_bytes") != store.max_bytes:
        wrong.append(f"max_bytes {found.get('max_bytes')} (expected {store.max_bytes})")
    for key in ("max_msgs", "max_msgs_per_subject"):
        if found.get(key, -1) not in (-1, 0):
            wrong.append(f"{key} {found.get(key)} (expected none: the table limits by age and bytes)")
    if found.get("sealed"):
        wrong.append("sealed (takes no messages)")
    if found.get("duplicate_window", DUPLICATE_WINDOW_S * 10**9) < DUPLICATE_WINDOW_S * 10**9:
        wrong.append(f"duplicate_window {found['duplicate_window'] / 1e9:g} s (at least {DUPLICATE_WINDOW_S} s: a "
                     "sample sent again after a shorter wait is stored twice)")
    if found.get("no_ack"):
        wrong.append("no_ack true (the stream acknowledges nothing: no sample would ever count as kept)")
    if 0 < found.get("max_msg_size", -1) < largest:
        wrong.append(f"max_msg_size {found['max_msg_size']} (the largest sample's message is {largest} bytes: "
                     "the stream would refuse it)")
    stream_subjects = found.get("subjects") or []
    missing = [subject for subject in store.subjects if not covered(stream_subjects, subject)]
    if missing:
        wrong.append(f"subjects {stream_subjects} do not take {missing}")
    return wrong


def verify(store: StorePlan, nats_options: dict[str, Any], *, create: bool, largest: int = 0) -> str:
    """Judges the stream, creating it when it is missing, `create` allows it and the table says
    so; the line that tells what was found (`largest`: the largest message a bridge publishes).
    StoreRefused for a stream that is not as stated (or missing and not to be created),
    StoreUnreachable when the server does not answer."""
    where = f"Store stream {store.stream} on {mask_urls(store.url)}"
    answer = request(store, f"STREAM.INFO.{store.stream}", None, nats_options)
    if "error" in answer:
        if answer["error"].get("err_code") != STREAM_NOT_FOUND:
            raise StoreUnreachable(f"{where}: {_error_text(answer)}")
        if not store.create:
            raise StoreRefused(f"{where} does not exist (create = true in [store] creates it)")
        if not create:
            return f"{where} does not exist yet: it will be created at start"
        answer = request(store, f"STREAM.CREATE.{store.stream}", stream_config(store), nats_options)
        if "error" in answer:
            raise StoreRefused(f"{where} could not be created: {_error_text(answer)}")
        return f"{where} created: file storage, subjects {list(store.subjects)}"
    wrong = differences(store, answer.get("config") or {}, largest)
    if wrong:
        raise StoreRefused(f"{where} does not match [store]: {'; '.join(wrong)}")
    return f"{where} is as stated: file storage, subjects {answer['config'].get('subjects')}"


def state(store: StorePlan, nats_options: dict[str, Any]) -> dict:
    """The stream's state and creation time: {"messages", "bytes", "first_seq", "created", ...}."""
    answer = request(store, f"STREAM.INFO.{store.stream}", None, nats_options)
    if "error" in answer:
        raise StoreUnreachable(f"Store stream {store.stream}: {_error_text(answer)}")
    return {**answer.get("state", {}), "created": answer.get("created")}



def _central_source(store: StorePlan, nats_options: dict[str, Any]) -> dict:
    """The central stream's source entry for the store's stream. StoreRefused when the central
    stream does not exist or does not source this one (the centre would get none of its samples),
    StoreUnreachable when the centre does not answer."""
    where = f"Central stream {store.central_stream} in domain {store.central_domain}"
    answer = request(store, f"STREAM.INFO.{store.central_stream}", None, nats_options, central=True,
                     shape=store_reply.sources)
    if "error" in answer:
        if answer["error"].get("err_code") == STREAM_NOT_FOUND:
            raise StoreRefused(f"{where} does not exist: the centre would get none of {store.stream}'s samples")
        raise StoreUnreachable(f"{where}: {_error_text(answer)}")
    api = store.api(">")[:-2]
    sources = answer.get("sources") or []
    for source in sources:
        # Without a local domain the centre reaches the stream through an API prefix of its choosing.
        if source.get("name") == store.stream and (not store.domain or (source.get("external") or {}).get("api") == api):
            return source
    theirs = ", ".join(f"{s.get('name')} from {(s.get('external') or {}).get('api', 'its own domain')}"
                       for s in sources) or "none"
    raise StoreRefused(f"{where} does not source {store.stream}" + (f" from {api}" if store.domain else "") +
                       f" (its sources: {theirs}): the centre would get none of its samples")


def check_centre(store: StorePlan, nats_options: dict[str, Any], warn: Callable[[str], None]) -> str | None:
    """Before the plant starts: the line that says the central stream sources the store's stream,
    or None once `warn` was told that the centre does not answer now (a WAN cut: the gateway
    starts, and judges the drops from the centre's first answer on). StoreRefused when it answers
    that it does not source it. Nothing to ask (None) without central_stream."""
    if store.central_stream is None:
        return None
    try:
        _central_source(store, nats_options)
    except StoreUnreachable as error:
        warn(f"the central stream cannot be asked now: {error}")
        return None
    return (f"Central stream {store.central_stream} in domain {store.central_domain} sources {store.stream}"
            + (f" from {store.api('>')[:-2]}" if store.domain else ""))


def forwarded(store: StorePlan, nats_options: dict[str, Any]) -> int:
    """How far the central stream has taken the store's stream: the highest sequence number of
    the store's stream it was delivered (its source's "seq"). StoreUnreachable when the centre
    does not answer, StoreRefused when its stream does not source this one."""
    return int(_central_source(store, nats_options).get("seq", 0))
