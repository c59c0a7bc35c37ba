"""The standard process_* series of a Prometheus exporter, for the supervisor's own process,
read from /proc/self (a bridge's own process is not in them)."""
from __future__ import annotations

import os
import resource
import time

_TICKS = os.sysconf("SC_CLK_TCK")
_PAGE = os.sysconf("SC_PAGE_SIZE")


def _boot_time() -> float:
    """Unix time of the boot, from the clocks: the unit's ProcSubset=pid hides /proc/stat."""
    return time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)


def process_lines() -> list[str]:
    with open("/proc/self/stat") as stat:
        # the fields after the command, which may itself hold spaces and parentheses
        fields = stat.read().rpartition(")")[2].split()
    utime, stime, start, vsize, rss = (int(fields[i]) for i in (11, 12, 19, 20, 21))
    series = (
        ("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds",
         f"{(utime + stime) / _TICKS:.2f}"),
        ("process_resident_memory_bytes", "gauge", "Resident memory size in bytes", str(rss * _PAGE)),
        ("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes", str(vsize)),
        ("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds",
         f"{_boot_time() + start / _TICKS:.2f}"),
        ("process_open_fds", "gauge", "Number of open file descriptors", str(len(os.listdir("/proc/self/fd")))),
        ("process_max_fds", "gauge", "Maximum number of open file descriptors",
         str(resource.getrlimit(resource.RLIMIT_NOFILE)[0])),
    )
    lines = []
    for metric, kind, help_text, value in series:
        lines += [f"# HELP {metric} {help_text}", f"# TYPE {metric} {kind}", f"{metric} {value}"]
    return lines
