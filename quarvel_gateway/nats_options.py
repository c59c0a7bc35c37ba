"""The plant file's NATS authentication and TLS keys: given in [nats] for every bridge, and in a
bridge's own `nats` table where a plant has several accounts. Relative paths are taken from
$CREDENTIALS_DIRECTORY (systemd's LoadCredential=), and every file must be readable before
anything starts. Only paths and public keys are ever shown; the bridge reads the files' contents
itself, except an NKey seed's, whose public key is derived (`nkey` left out) or checked here."""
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

# Keys whose value may be a secret pasted in place of a path (a seed, a PEM key line): their
# values are never shown.
SECRET_KEYS = frozenset({"creds", "nkey_seed_file", "tls_key"})
# An NKey seed is "S" then the key's type letter ("SU..." for a user); a public key starts "U".
_SEED_PREFIX = "S"

Problem = Callable[[str, str, str], None]


def _resolved(path: str) -> str:
    directory = os.environ.get("CREDENTIALS_DIRECTORY")
    return os.path.join(directory, path) if directory and not os.path.isabs(path) else path


def _readable(path: str, secret: bool) -> str | None:
    """Why `path` cannot be used, or None. Opened, never read; `secret`: the path is not shown."""
    if any(ord(c) < 0x20 or c == "\x7f" for c in path):
        return "the path holds a control character" + ("" if secret else f": {path!r}")
    shown = "the file it names" if secret else path
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        return f"cannot read {shown}: {error.strerror}"
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return f"not a regular file: {shown}"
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
            if (why := _readable(path, key in SECRET_KEYS)) is not None:
                problem(where, key, why)
            else:
                options[key] = path
        elif key == "nkey" and value.startswith(_SEED_PREFIX):
            # never shown: the seed is the account's secret
            problem(where, key, "holds a seed, not a public key: give the user's public key (U...) here "
                                "and the seed's file in nkey_seed_file")
        else:
            options[key] = value
    if "nkey_seed_file" in options and not {"user_jwt_file", "creds"} & table.keys():
        _pair_with_seed(problem, where, options)
    return options


def _pair_with_seed(problem: Problem, where: str, options: dict[str, str]) -> None:
    """The public key of an NKey user's seed file set as `nkey`, or a given one checked against it:
    a wrong pair would otherwise show only as the server's Authorization Violation at each connect."""
    from quarvel_gateway import nkey  # late: only plants with an NKey need the crypto library
    path = options["nkey_seed_file"]
    try:
        derived = nkey.public_key(nkey.seed_in_file(path))
    except OSError as error:
        problem(where, "nkey_seed_file", f"cannot read {path}: {error.strerror}")
        return
    except nkey.NKeyError as error:
        problem(where, "nkey_seed_file", f"{path}: {error}")
        return
    if "nkey" not in options:
        options["nkey"] = derived
    elif options["nkey"] != derived:
        problem(where, "nkey", f"nkey does not belong to the seed in {path}")


def effective(plant: dict[str, str], bridge: dict[str, str], bridge_name: str) -> dict[str, str]:
    """The [nats] options with a bridge's own over them. A [nats] name names each bridge's
    connection "<name>:<bridge>", so the server's /connz tells the bridges apart; a bridge's own
    name is taken as it is."""
    if IDENTITY_KEYS & bridge.keys():
        plant = {k: v for k, v in plant.items() if k not in IDENTITY_KEYS}
    if "name" in plant and "name" not in bridge:
        plant = {**plant, "name": f"{plant['name']}:{bridge_name}"}
    return {**plant, **bridge}
