"""The JetStream API's replies as the gateway reads them: every field it uses is checked for its
type and range before it is used, so that a garbled or hostile reply is one line, never a traceback
or a count made of it."""
from __future__ import annotations

from typing import Any

# JetStream's counts and sequence numbers are unsigned 64-bit, its limits signed 64-bit (-1: none).
_UINT64 = (0, 2**64 - 1)
_INT64 = (-1, 2**63 - 1)
# The stream settings the check reads, with what each must be.
_CONFIG_FIELDS = {"storage": str, "retention": str, "discard": str, "sealed": bool, "no_ack": bool,
                  "max_age": _INT64, "max_bytes": _INT64, "max_msgs": _INT64, "max_msgs_per_subject": _INT64,
                  "max_msg_size": (-1, 2**31 - 1), "duplicate_window": _INT64}
_STATE_FIELDS = ("messages", "bytes", "first_seq", "last_seq")


class BadReply(ValueError):
    """What is wrong with a reply, in words (never the reply's values beyond a short quote)."""


def _integer(value: Any, where: str, bounds: tuple[int, int]) -> int:
    # bool is an int to Python, and 1e30 a float to JSON: neither is a count.
    if type(value) is not int:
        raise BadReply(f"{where} is {_kind(value)}, not an integer")
    if not bounds[0] <= value <= bounds[1]:
        raise BadReply(f"{where} is out of range ({bounds[0]} to {bounds[1]})")
    return value


def _kind(value: Any) -> str:
    return {dict: "an object", list: "an array", str: "a string", bool: "a boolean", float: "a number",
            int: "an integer", type(None): "null"}.get(type(value), type(value).__name__)


def _object(value: Any, where: str) -> dict:
    if not isinstance(value, dict):
        raise BadReply(f"{where} is {_kind(value)}, not an object")
    return value


def error(answer: dict) -> dict | None:
    """The reply's API error ({"err_code": int, "description": str}), None without one."""
    if "error" not in answer:
        return None
    found = _object(answer["error"], "error")
    if "err_code" in found:
        _integer(found["err_code"], "error.err_code", _UINT64)
    if "code" in found:
        _integer(found["code"], "error.code", _UINT64)
    if not isinstance(found.get("description", ""), str):
        raise BadReply(f"error.description is {_kind(found['description'])}, not a string")
    return found


def stream_info(answer: dict) -> dict:
    """A STREAM.INFO or STREAM.CREATE reply without an error: its "config" and "state" checked
    (every field the gateway reads present with its type, the state consistent in itself)."""
    config = _object(answer.get("config", {}), "config")
    for key, kind in _CONFIG_FIELDS.items():
        if key not in config:
            continue
        if isinstance(kind, tuple):
            _integer(config[key], f"config.{key}", kind)
        elif type(config[key]) is not kind:
            raise BadReply(f"config.{key} is {_kind(config[key])}, not {_kind(kind())}")
    subjects = config.get("subjects", [])
    if not isinstance(subjects, list) or not all(isinstance(subject, str) for subject in subjects):
        raise BadReply("config.subjects is not an array of strings")
    state = _object(answer.get("state", {}), "state")
    for key in _STATE_FIELDS:
        _integer(state.get(key, 0), f"state.{key}", _UINT64)
    first, last, messages = (state.get(key, 0) for key in ("first_seq", "last_seq", "messages"))
    if first > last + 1 or messages > max(last - first + 1, 0):
        raise BadReply(f"state is not consistent: first_seq {first}, last_seq {last}, messages {messages}")
    if not isinstance(answer.get("created", ""), str):
        raise BadReply(f"created is {_kind(answer['created'])}, not a string")
    return answer


def sources(answer: dict) -> list[dict]:
    """A central STREAM.INFO reply's "sources": objects with a name, an optional external API and
    the sequence number delivered so far."""
    found = answer.get("sources") or []
    if not isinstance(found, list):
        raise BadReply(f"sources is {_kind(found)}, not an array")
    for index, source in enumerate(found):
        where = f"sources[{index}]"
        _object(source, where)
        if not isinstance(source.get("name"), str):
            raise BadReply(f"{where}.name is {_kind(source.get('name'))}, not a string")
        external = _object(source.get("external") or {}, f"{where}.external")
        if not isinstance(external.get("api", ""), str):
            raise BadReply(f"{where}.external.api is {_kind(external['api'])}, not a string")
        _integer(source.get("seq", 0), f"{where}.seq", _UINT64)
    return found
