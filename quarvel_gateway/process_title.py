"""The name a process shows in ps, top and the journal's _COMM: "quarvel-gateway" for the
supervisor, "qv:NAME" for a bridge's process (the kernel keeps 15 bytes of it)."""
from __future__ import annotations

import contextlib
import ctypes

_PR_SET_NAME = 15
COMM_BYTES = 15


def set_title(title: str) -> None:
    """Best effort: a process whose name cannot be set runs on under the interpreter's."""
    with contextlib.suppress(OSError, AttributeError):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_NAME, ctypes.c_char_p(title.encode()[:COMM_BYTES]), 0, 0, 0)


def bridge_title(name: str) -> str:
    return f"qv:{name}"
