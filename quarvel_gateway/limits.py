"""File descriptors: the supervisor holds three pipes per bridge and one socket per HTTP client,
so the descriptor limit bounds a plant's size. A plant that cannot fit is refused with the file."""
from __future__ import annotations

import resource

from quarvel_gateway import config
from quarvel_gateway.http_endpoint import MAX_CONNECTIONS

DESCRIPTORS_PER_BRIDGE = 3  # the bridge process's stdin, stdout and stderr pipes
# The interpreter's own, the standard streams, the listening socket, the service manager's
# socket, a re-read's file and the pipes of the one spawn under way, with room to spare.
RESERVED_DESCRIPTORS = 64


def raise_soft_limit() -> None:
    """The soft limit up to the hard one: the soft default (1,024 under systemd) is kept low for
    programs that use select(), which the gateway does not."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        except (ValueError, OSError):
            pass  # a hard limit above the kernel's maximum: the soft one stays and is checked


def descriptors_needed(plan: config.Plan) -> int:
    http = MAX_CONNECTIONS if plan.metrics_listen else 0
    return RESERVED_DESCRIPTORS + http + DESCRIPTORS_PER_BRIDGE * len(plan.bridges)


def problem(plan: config.Plan) -> str | None:
    """The line that refuses a plant too large for the descriptor limit, or None."""
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    needed = descriptors_needed(plan)
    if limit != resource.RLIM_INFINITY and needed > limit:
        return (f"file: {len(plan.bridges)} bridges need {needed} file descriptors, "
                f"more than the limit of {limit} (LimitNOFILE= in the unit, ulimit -n in a shell)")
    return None
