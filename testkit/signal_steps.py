"""Python to run first in a child process so that a signal meets its main thread at every step of
one call: for a signal handler that must work wherever it interrupts, e.g. inside a wait that holds a lock.

    prelude = signal_at_every_step(signal.SIGTERM, callee="wait", caller="report_counts")
    subprocess.Popen([sys.executable, "-c", prelude + "...the program..."])
"""
from __future__ import annotations

__all__ = ["signal_at_every_step"]

_PRELUDE = """
import os as _os, sys as _sys

def _signal_at_each_step(frame, event, arg):
    # A handler runs right after the profiler's call, between the two steps it reports.
    step = frame
    while step is not None:
        if step.f_code.co_name == {callee!r} and step.f_back and step.f_back.f_code.co_name == {caller!r}:
            _os.kill(_os.getpid(), {signum})
            if step is frame and event == "return":
                _sys.setprofile(None)  # the first such call only
            return
        step = step.f_back

_sys.setprofile(_signal_at_each_step)
"""


def signal_at_every_step(signum: int, *, callee: str, caller: str) -> str:
    """Code that sends `signum` to its own process at every step the profiler reports (each
    call, return and call into C) within the first call of a function named `callee` from one
    named `caller`, in the thread that runs the code (the main thread)."""
    return _PRELUDE.format(signum=int(signum), callee=callee, caller=caller)
