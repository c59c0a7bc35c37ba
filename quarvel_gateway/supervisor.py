"""The supervisor: one child process per bridge (bridge_process), their reports gathered into
one view for /metrics, /healthz and the service manager, and the signals that stop the plant
(SIGTERM, SIGINT) or re-read its file (SIGHUP)."""
from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

from quarvel_gateway import bridge_process, config, log
from quarvel_gateway.http_endpoint import Endpoint
from quarvel_gateway.notify import Notifier

# Bound of a whole stop: children get this long for start() to end and stop() to close,
# then they are killed; the exit stays within the service manager's 10 s.
STOP_GRACE_S = 8.0
RESTART_AFTER_EXIT_S = 3.0
_LEVEL_TAG = re.compile(r"^(\[[A-Z]+\]) (.*)$")
_LEVEL_NAMES = {v: k for k, v in log.LEVELS.items()}


class Child:
    """One bridge's process and the latest it reported."""

    def __init__(self, plan: config.BridgePlan, log_level: int, base: dict[str, int]):
        self.plan = plan
        self.log_level = log_level
        self.base = dict(base)  # totals of earlier processes of this bridge
        self.attempts = 0
        self.state = "not started yet"
        self.first_attempt_done = False
        self.counts = {"received": 0, "published": 0, "reconnects": 0}
        self.running = False
        self.age: float | None = None
        self.age_at = time.monotonic()
        self.exited_at: float | None = None
        self.stopping = False
        env = dict(os.environ, QUARVEL_LOG_LEVEL=_LEVEL_NAMES[log_level], PYTHONUNBUFFERED="1",
                   **{bridge_process.SUPERVISOR_PID_VARIABLE: str(os.getpid())})
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "quarvel_gateway.bridge_process"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        self.proc.stdin.write(json.dumps({"settings": plan.settings, "nats_options": plan.nats_options,
                                             "log_level": log_level}) + "\n")
        self.proc.stdin.flush()

    @property
    def name(self) -> str:
        return self.plan.name

    def totals(self) -> dict[str, int]:
        return {k: self.base.get(k, 0) + v for k, v in self.counts.items()}

    def ask_to_stop(self) -> None:
        self.stopping = True
        try:
            self.proc.stdin.write("stop\n")
            self.proc.stdin.close()
        except (OSError, ValueError):
            pass  # already gone, or already asked


class Supervisor:
    def __init__(self, path: str, plan: config.Plan):
        self.path = path
        self.plan = plan
        self.children: dict[str, Child] = {}
        self.lock = threading.Lock()
        self.wake = threading.Event()
        self.terminate = False
        self.reload_requested = False
        self.start_time = time.time()
        self.notifier = Notifier()
        self.ready_sent = False
        self.endpoint: Endpoint | None = None

    # -- signals --------------------------------------------------------------------------
    def _on_signal(self, signum, _frame) -> None:
        if signum == signal.SIGHUP:
            self.reload_requested = True
        else:
            self.terminate = True
        self.wake.set()

    # -- children -------------------------------------------------------------------------
    def _spawn(self, plan: config.BridgePlan, base: dict[str, int] | None = None) -> None:
        child = Child(plan, self.plan.log_level, base or {})
        with self.lock:
            self.children[plan.name] = child
        threading.Thread(target=self._read_reports, args=(child,), daemon=True,
                         name=f"reports-{plan.name}").start()
        threading.Thread(target=self._read_log, args=(child,), daemon=True,
                         name=f"log-{plan.name}").start()

    def _read_reports(self, child: Child) -> None:
        for line in child.proc.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                kind = event.get("e")
                if kind == "attempt":
                    child.attempts = event["n"]
                elif kind == "failed":
                    child.first_attempt_done = True
                    child.state = f"retrying start (attempt {event['n']} failed)"
                elif kind == "up":
                    child.first_attempt_done = True
                    child.state = "up"
                elif kind == "counts":
                    child.counts = {k: event[k] for k in ("received", "published", "reconnects")}
                    child.running = event["running"]
                    child.age = event["age"]
                    child.age_at = time.monotonic()
        child.proc.wait()
        with self.lock:
            child.first_attempt_done = True
            child.running = False
            child.exited_at = time.monotonic()
            if not child.stopping:
                child.state = f"process exited with status {child.proc.returncode}, restarting"
        if not child.stopping:
            log.error("gateway", f"Bridge {child.name} process exited unexpectedly: "
                                 f"status={child.proc.returncode}, restarting in {RESTART_AFTER_EXIT_S:.0f} s")
        self.wake.set()

    def _read_log(self, child: Child) -> None:
        for line in child.proc.stderr:
            line = line.rstrip("\n")
            match = _LEVEL_TAG.match(line)
            log.emit(f"{match[1]} [{child.name}] {match[2]}" if match else f"[ERROR] [{child.name}] {line}")

    def _stop(self, children: list[Child], deadline: float, abort=lambda: False) -> bool:
        """Asks every child at once, waits until `deadline`, kills what is left. Returns False
        when `abort()` became true first (the children are then left to the caller)."""
        for child in children:
            child.ask_to_stop()
        for child in children:
            while child.proc.poll() is None and time.monotonic() < deadline:
                if abort():
                    return False
                try:
                    child.proc.wait(timeout=0.1)
                except subprocess.TimeoutExpired:
                    pass
            if child.proc.poll() is None:
                log.error("gateway", f"Bridge {child.name} did not stop within {STOP_GRACE_S:.0f} s, killing it")
                child.proc.kill()
                child.proc.wait()
        return True

    # -- views ------------------------------------------------------------------------
    def snapshot(self):
        """(rows for /metrics, start time, {name: why} of unhealthy bridges)."""
        now = time.monotonic()
        rows, unhealthy = [], {}
        with self.lock:
            # The plan, not the processes spawned so far, says which bridges there are: while
            # they are being spawned (at start or on a re-read) the missing ones are not healthy.
            for bridge in self.plan.bridges:
                if bridge.name not in self.children:
                    unhealthy[bridge.name] = "not started yet"
            for child in self.children.values():
                age = None if child.age is None else child.age + (now - child.age_at)
                rows.append({"name": child.name, **child.totals(), "running": child.running, "age": age})
                window = max(1.0, 10 * child.plan.rpi_s)
                if child.state != "up":
                    unhealthy[child.name] = child.state
                elif not child.running:
                    unhealthy[child.name] = "not running"
                elif age is None:
                    unhealthy[child.name] = "no sample yet"
                elif age > window:
                    unhealthy[child.name] = f"no sample for {age:.1f} s"
        return rows, self.start_time, unhealthy

    def _update_service_manager(self) -> None:
        with self.lock:
            children = [self.children.get(bridge.name) for bridge in self.plan.bridges]
            tried = all(c is not None and c.first_attempt_done for c in children)
            up = sum(1 for c in children if c is not None and c.state == "up")
        if tried and not self.ready_sent:
            self.ready_sent = True
            self.notifier.send("READY=1")
            log.info("gateway", f"Every bridge had its first attempt: {up} of {len(children)} up")
        self.notifier.status(f"{up} of {len(children)} bridges up")

    # -- reload ---------------------------------------------------------------------------
    def _reload(self) -> None:
        log.info("gateway", f"Re-reading {self.path}...")
        try:
            plan = config.load(self.path)
        except config.ConfigError as error:
            for problem in error.problems:
                log.error("gateway", f"{self.path}: {problem}")
            log.error("gateway", "New configuration refused, the running bridges are kept")
            return
        if plan.metrics_listen != self.plan.metrics_listen:
            log.warning("gateway", "[metrics] listen changes only with a restart of the gateway")
            plan.metrics_listen = self.plan.metrics_listen
        level_changed = plan.log_level != self.plan.log_level
        new = {b.name: b for b in plan.bridges}
        with self.lock:
            old = dict(self.children)
        keep = {n for n, c in old.items()
                if n in new and new[n] == c.plan and not level_changed}
        leaving = [c for n, c in old.items() if n not in keep]
        log.info("gateway", f"Reload: added={sorted(set(new) - set(old))} removed={sorted(set(old) - set(new))} "
                            f"changed={sorted(n for n in set(old) & set(new) if n not in keep)} unchanged={len(keep)}")
        # A SIGTERM meanwhile ends the wait: the final stop takes these with the rest, so the
        # gateway's exit still comes within one stop bound.
        if not self._stop(leaving, time.monotonic() + STOP_GRACE_S, abort=lambda: self.terminate):
            return
        with self.lock:  # one step, so that a scrape never sees a bridge in neither set
            for child in leaving:
                del self.children[child.name]
            self.plan = plan
        log.set_threshold(plan.log_level)
        for bridge in plan.bridges:
            if bridge.name not in keep:
                self._spawn(bridge)

    # -- main loop --------------------------------------------------------------------
    def run(self) -> int:
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(signum, self._on_signal)
        if self.plan.metrics_listen:
            try:
                self.endpoint = Endpoint(*self.plan.metrics_listen, self.snapshot)
            except OSError as error:
                log.error("gateway", f"Cannot listen on {self.plan.metrics_listen}: {error.strerror}")
                return 1
            self.endpoint.start()
        log.info("gateway", f"Starting {len(self.plan.bridges)} bridges from {self.path}")
        for bridge in self.plan.bridges:
            self._spawn(bridge)
        while not self.terminate:
            self.wake.wait(1.0)
            self.wake.clear()
            if self.reload_requested and not self.terminate:
                self.reload_requested = False
                self._reload()
            self._restart_exited()
            self._update_service_manager()
        self.notifier.send("STOPPING=1")
        log.info("gateway", "Stopping every bridge...")
        with self.lock:
            children = list(self.children.values())
        self._stop(children, time.monotonic() + STOP_GRACE_S)
        if self.endpoint:
            self.endpoint.close()
        log.info("gateway", "Stopped")
        return 0

    def _restart_exited(self) -> None:
        now = time.monotonic()
        with self.lock:
            due = [c for c in self.children.values() if not c.stopping and c.exited_at is not None
                   and now - c.exited_at >= RESTART_AFTER_EXIT_S]
        for child in due:
            self._spawn(child.plan, child.totals())
