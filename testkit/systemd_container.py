"""A container booted with systemd as PID 1 (tools/check-systemd), driven from a test that runs in
its network namespace: commands run inside it through nsenter on its PID 1, units and the journal read."""
from __future__ import annotations

import json
import subprocess

from testkit.helpers import wait_until

_ENV = ["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "DEBIAN_FRONTEND=noninteractive",
        "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0"]


class SystemdContainer:
    def __init__(self, leader: int):
        self.leader = leader

    def command(self, *args: str) -> list[str]:
        """`args` as a command line inside the container, in every namespace of its PID 1."""
        return ["nsenter", "-t", str(self.leader), "-m", "-u", "-i", "-n", "-p", "-C", "-r", "-w", "--",
                *_ENV, *args]

    def run(self, *args: str, check: bool = True, timeout: float = 300, stdin: str | None = None
            ) -> subprocess.CompletedProcess:
        result = subprocess.run(self.command(*args), input=stdin, capture_output=True, text=True,
                                errors="backslashreplace", timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{args} exited {result.returncode} in the container:\n{result.stdout}\n"
                                 f"{result.stderr}")
        return result

    def write(self, path: str, text: str, mode: str = "644") -> None:
        self.run("/bin/sh", "-ec", 'umask 077; mkdir -p "$(dirname "$1")"; cat >"$1"; chmod "$2" "$1"', "_",
                 path, mode, stdin=text)

    def exists(self, path: str) -> bool:
        return self.run("test", "-e", path, check=False).returncode == 0

    def boot_finished(self, timeout: float = 300) -> str:
        """The system's state once its boot is over: "running" or "degraded" (systemctl answers
        nothing until the manager's socket is there)."""
        def state():
            result = self.run("systemctl", "is-system-running", "--wait", check=False, timeout=timeout)
            return result.stdout.strip()
        return wait_until(state, timeout=timeout, what="the container's boot", interval=0.2)

    def show(self, unit: str, *properties: str) -> dict[str, str]:
        output = self.run("systemctl", "show", unit, *(f"--property={p}" for p in properties)).stdout
        return dict(line.split("=", 1) for line in output.splitlines() if "=" in line)

    def wait_show(self, unit: str, expected: dict[str, str], timeout: float = 120) -> dict[str, str]:
        """The unit's properties once they hold the expected values."""
        def holds():
            shown = self.show(unit, *expected)
            return shown if all(shown.get(k) == v for k, v in expected.items()) else None
        return wait_until(holds, timeout=timeout, what=f"{unit} {expected}", interval=0.2)

    def journal_cursor(self) -> str:
        entries = self.run("journalctl", "-n", "1", "-o", "json").stdout.splitlines()
        return json.loads(entries[-1])["__CURSOR"] if entries else ""

    def journal(self, *args: str, since: str = "") -> list[dict]:
        """The journal's entries (journalctl -o json with `args`) after the cursor `since`."""
        cursor = [f"--after-cursor={since}"] if since else []
        output = self.run("journalctl", "--no-pager", "-o", "json", *cursor, *args).stdout
        return [json.loads(line) for line in output.splitlines() if line.strip()]
