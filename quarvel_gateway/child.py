"""One bridge's process as the supervisor sees it: spawned with its order, its reports and its log
read as bytes by two threads that no byte of the process's output can stop."""
from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import threading
import time
from typing import Callable

from quarvel_gateway import bridge_process, config, log
from quarvel_gateway.log_fold import OutageFold

COUNTERS = ("received", "published", "reconnects", "log_dropped", "refused", "values_sent", "values_suppressed")
# Restart of a bridge whose process exited unexpectedly: 3 s, doubled at each exit that comes
# sooner than STABLE_S after its start, up to RESTART_CAP_S; a process that ran STABLE_S gets
# the first delay again.
RESTART_FIRST_S = 3.0
RESTART_CAP_S = 60.0
STABLE_S = 60.0
# A line is read in pieces of at most this size, so a process that never ends one costs no memory.
MAX_LINE_BYTES = 16384
# A process whose pipe ended has this long to exit before it counts as running without it.
PIPE_END_GRACE_S = 5.0
_LEVEL_TAG = re.compile(r"^\[(ERROR|WARNING|INFO|DEBUG)\] (.*)$", re.DOTALL)
_LEVEL_NAMES = {v: k for k, v in log.LEVELS.items()}


def restart_delay(previous: float | None, ran_s: float) -> float:
    """The wait before restarting a process that exited after `ran_s`, given the wait before it."""
    if previous is None or ran_s >= STABLE_S:
        return RESTART_FIRST_S
    return min(2 * previous, RESTART_CAP_S)


def parsed(raw: bytes) -> tuple[int, str]:
    """One line of a bridge process's log as (level, text); a line without a level is an error.
    Bytes that are not UTF-8 (a server's text cut in the middle of a character) are shown
    escaped (\\xc3)."""
    text = raw.rstrip(b"\r\n").decode("utf-8", "backslashreplace")
    match = _LEVEL_TAG.match(text)
    return (log.LEVELS[match[1].lower()], match[2]) if match else (log.LEVELS["error"], text)


class Child:
    """One bridge's process and the latest it reported. `history` carries what earlier processes
    of the same bridge left: their counter totals, restarts and last restart delay."""

    def __init__(self, plan: config.BridgePlan, log_level: int, history: dict | None = None,
                 clock=time.monotonic):
        history = history or {}
        self._clock = clock  # the seconds its start and exit are noted in, for the restart delay
        self.plan = plan
        self.base = dict(history.get("totals", {}))
        self.restarts = history.get("restarts", 0)
        self.start_failures = history.get("start_failures", 0)
        self.last_sample: float | None = history.get("last_sample")
        # With a layout: the values document the bridge published last, as its process reported it.
        self.latest_values: dict | None = history.get("latest_values")
        self.previous_delay: float | None = history.get("delay")
        self.attempts = 0
        self.state = "not started yet"
        self.first_attempt_done = False
        self.counts = dict.fromkeys(COUNTERS, 0)
        self.running = False
        # The data path as the process last reported it (see Quarvel.health()).
        self.plc = "stopped"
        self.nats = "none"
        self.outbox = 0
        self.buffered = 0
        self.ack_wait = 0.0  # acknowledged mode: seconds samples wait with no acknowledgement
        self.age: float | None = None
        self.age_at = time.monotonic()
        self.started_at = clock()
        self.exited_at: float | None = None
        self.restart_delay = RESTART_FIRST_S
        self.stopping = False
        self.fold = OutageFold()
        self.proc: subprocess.Popen | None = None
        # Info at least: the supervisor folds outages by the module's info lines (the end of one
        # among them) and leaves out what is below the plant's level itself.
        env = dict(os.environ, QUARVEL_LOG_LEVEL=_LEVEL_NAMES[max(log_level, log.LEVELS["info"])],
                   PYTHONUNBUFFERED="1",
                   **{bridge_process.SUPERVISOR_PID_VARIABLE: str(os.getpid())})
        try:
            self.proc = subprocess.Popen(
                # the name on the command line too: ps shows which bridge a process runs
                [sys.executable, "-m", "quarvel_gateway.bridge_process", plan.name],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            self.proc.stdin.write(json.dumps({"name": plan.name, "settings": plan.settings, "nats_options": plan.nats_options,
                                              "connection": plan.connection, "values": plan.values,
                                              "log_level": log_level}).encode() + b"\n")
            self.proc.stdin.flush()
        except OSError as error:
            # out of processes, descriptors or memory: tried again like a process that exited
            self._log_exit(self._exited(f"process could not be started: {error.strerror or error}"))

    @property
    def name(self) -> str:
        return self.plan.name

    def totals(self) -> dict[str, int]:
        return {k: self.base.get(k, 0) + v for k, v in self.counts.items()}

    def history(self) -> dict:
        """What the next process of this bridge carries on from this one."""
        return {"totals": self.totals(), "restarts": self.restarts + 1, "delay": self.restart_delay,
                "start_failures": self.start_failures, "last_sample": self.last_sample,
                "latest_values": self.latest_values}

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def ask_to_stop(self) -> None:
        self.stopping = True
        if self.proc is None:
            return
        try:
            self.proc.stdin.write(b"stop\n")
            self.proc.stdin.close()
        except (OSError, ValueError):
            pass  # already gone, or already asked

    def _exited(self, why: str) -> str | None:
        """Notes the exit (under the supervisor's lock); the line to log, unless it was asked for."""
        self.first_attempt_done = True
        self.running = False
        self.exited_at = self._clock()
        self.restart_delay = restart_delay(self.previous_delay, self.exited_at - self.started_at)
        if self.stopping:
            return None
        self.state = f"{why}, restarting in {self.restart_delay:.0f} s"
        return f"Bridge {self.name} {self.state}"

    @staticmethod
    def _log_exit(line: str | None) -> None:
        if line:
            log.error("gateway", line)

    # -- the two reader threads -----------------------------------------------------------
    def read(self, lock: threading.Lock, woken: Callable[[], None]) -> None:
        """Starts the threads that read the process's reports and log; `woken` is called once
        the process has exited."""
        if self.proc is None:
            woken()
            return
        threading.Thread(target=self._read_reports, args=(lock, woken), daemon=True,
                         name=f"reports-{self.name}").start()
        threading.Thread(target=self._read_log, daemon=True, name=f"log-{self.name}").start()

    def _read_reports(self, lock: threading.Lock, woken: Callable[[], None]) -> None:
        try:
            while raw := self.proc.stdout.readline(MAX_LINE_BYTES):
                try:
                    event = json.loads(raw)
                    with lock:
                        self._take(event)
                except (ValueError, KeyError, TypeError, AttributeError):
                    continue  # not a report of ours: the next one counts
            self._pipe_ended("report", None)
        except Exception as error:  # noqa: BLE001 (whatever it was, the bridge must not run on unseen)
            self._pipe_ended("report", error)
        self.proc.wait()
        with lock:
            line = self._exited(f"process exited unexpectedly: status={self.proc.returncode}")
        self._log_exit(line)
        woken()

    def _take(self, event: dict) -> None:
        kind = event.get("e")
        if kind == "attempt":
            self.attempts = event["n"]
        elif kind == "failed":
            self.first_attempt_done = True
            self.start_failures += 1
            self.state = f"retrying start (attempt {event['n']} failed)"
        elif kind == "up":
            self.first_attempt_done = True
            self.state = "up"
        elif kind == "counts":
            self.counts = {k: int(event.get(k, 0)) for k in COUNTERS}
            self.running = bool(event["running"])
            self.plc, self.nats = str(event["plc"]), str(event["nats"])
            self.outbox, self.buffered = int(event["outbox"]), int(event["buffered"])
            self.ack_wait = float(event.get("ack_wait", 0.0))
            self.last_sample = event["last_sample"] or self.last_sample
            self.age = event["age"]
            self.age_at = time.monotonic()
        elif kind == "values":
            document = event["document"]
            if not isinstance(document, dict):
                raise TypeError("a values report without its document")
            self.latest_values = document

    def _read_log(self) -> None:
        try:
            while raw := self.proc.stderr.readline(MAX_LINE_BYTES):
                level, text = parsed(raw)
                self._write_log(self.fold.take(level, text, time.monotonic()))
            self._pipe_ended("log", None)
        except Exception as error:  # noqa: BLE001
            self._pipe_ended("log", error)

    def _write_log(self, lines: list[tuple[int, str]]) -> None:
        for level, text in lines:
            if log.shown(level):
                log.emit(f"[{log.NAMES[level]}] [{self.name}] {text}", level)

    def remind(self, now: float) -> None:
        """The reminder of an outage that has written nothing for a while."""
        self._write_log(self.fold.tick(now))

    def _pipe_ended(self, which: str, error: Exception | None) -> None:
        """A reader's end. At the process's exit that is normal; a process that runs on without
        it would do so unseen (or, its pipe full, stuck), so it is killed and then restarted."""
        if error is None:
            try:
                self.proc.wait(timeout=PIPE_END_GRACE_S)
                return
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is not None or self.stopping:
            return
        why = f"{type(error).__name__}: {error}" if error else "end of the pipe"
        log.error("gateway", f"Bridge {self.name}: the {which} reader ended while the process runs ({why}), "
                             "killing it to restart it")
        self.proc.kill()
