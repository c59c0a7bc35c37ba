"""The gateway's own log lines, written to standard error in the module's format
("[LEVEL] text") so that one journal holds both, tagged with the bridge they are about."""
from __future__ import annotations

import sys
import threading

LEVELS = {"error": 1, "warning": 2, "info": 3, "debug": 4}
_NAMES = {1: "ERROR", 2: "WARNING", 3: "INFO", 4: "DEBUG"}
_lock = threading.Lock()
_threshold = LEVELS["info"]


def set_threshold(level: int) -> None:
    global _threshold
    _threshold = level


def write(level: int, source: str | None, text: str) -> None:
    """One line "[LEVEL] [source] text"; `source` is a bridge name or "gateway". A bridge's
    process leaves it out: the supervisor tags every line that process writes."""
    if level > _threshold:
        return
    emit(f"[{_NAMES[level]}] [{source}] {text}" if source else f"[{_NAMES[level]}] {text}")


def emit(line: str) -> None:
    with _lock:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()


def error(source: str | None, text: str) -> None:
    write(1, source, text)


def warning(source: str | None, text: str) -> None:
    write(2, source, text)


def info(source: str | None, text: str) -> None:
    write(3, source, text)


def debug(source: str | None, text: str) -> None:
    write(4, source, text)
