"""The plant file's NATS authentication and TLS keys: given in [nats] for every bridge, and in a
bridge's own `nats` table where a plant has several accounts. Relative paths are taken from
$CREDENTIALS_DIRECTORY (systemd's LoadCredential=), and every file must be readable before
anything starts. Only paths are ever shown; the bridge reads the files' contents itself."""
from __future__ import annotations

import os
import stat
from typing import Any, Callable

from quarvel_gateway import plant_keys

# The keywords of Quarvel.configure_nats that a plant gives (a bridge's nats table: the same as [nats]'s).
OPTION_KEYS = plant_keys.keys("bridge.nats")
PATH_KEYS = frozenset({"creds", "user_jwt_file", "nkey_seed_file", "tls_ca", "tls_cert", "tls_key"})
# Who the bridge is: a bridge that names any of these replaces the [nats] identity as a whole, so
# that one account's key never pairs with another's file.
IDENTITY_KEYS = frozenset({"creds", "user_jwt_file", "nkey", "nkey_seed_file"})

Problem = Callable[[str, str, str], None]


def _resolved(path: str) -> str:
    directory = os.environ.get("CREDENTIALS_DIRECTORY")
    return os.path.join(directory, path) if directory and not os.path.isabs(path) else path


def _readable(path: str) -> str | None:
    """Why `path` cannot be used, or None. Opened, never read."""
    if any(ord(c) < 0x20 or c == "\x7f" for c in path):
        return f"the path holds a control character: {path!r}"
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        return f"cannot read {path}: {error.strerror}"
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return f"not a regular file: {path}"
    finally:
        os.close(fd)
    return None


def parse(problem: Problem, where: str, table: dict[str, Any]) -> dict[str, str]:
    """The options of one table; problems reported by key."""
    options: dict[str, str] = {}
    for key, value in table.items():
        if key not in OPTION_KEYS:
            problem(where, key, "unknown key")
        elif not isinstance(value, str) or not value:
            problem(where, key, "must be a non-empty string")
        elif key in PATH_KEYS:
            path = _resolved(value)
            if (why := _readable(path)) is not None:
                problem(where, key, why)
            else:
                options[key] = path
        else:
            options[key] = value
    return options


def effective(plant: dict[str, str], bridge: dict[str, str]) -> dict[str, str]:
    """The [nats] options with a bridge's own over them."""
    if IDENTITY_KEYS & bridge.keys():
        plant = {k: v for k, v in plant.items() if k not in IDENTITY_KEYS}
    return {**plant, **bridge}
