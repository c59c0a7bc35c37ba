"""A child process whose system refuses new threads: the environment that preloads
libquarvel-threadfail (testkit/threadfail), which lets the first `threads_before_failure`
std::threads start and refuses every later one the way the C++ library does when pthread_create
fails. nats.c's and Python's threads are not touched. For BridgeProcess(env=...)."""
from __future__ import annotations

import os
import re

from .bridge_process import _build_python_dir

__all__ = ["refusing_threads_env"]


def refusing_threads_env(threads_before_failure: int) -> dict[str, str]:
    library = _build_python_dir().parent / "lib" / "libquarvel-threadfail.so"
    if not library.exists():
        raise FileNotFoundError(f"{library} is not built (target quarvel_threadfail)")
    preload = os.environ.get("LD_PRELOAD", "").split()
    # A sanitizer runtime must stay first; the library must come before libstdc++, whose member
    # that starts a std::thread it replaces.
    runtimes = [path for path in preload if re.search(r"lib[almt]san\b", os.path.basename(path))]
    others = [path for path in preload if path not in runtimes]
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(runtimes + [str(library)] + others)
    env["QUARVEL_THREADS_BEFORE_FAILURE"] = str(threads_before_failure)
    return env
