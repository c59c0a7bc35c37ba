"""The NATS URL lists of credential_urls.tsv with how each is shown masked: the table the
module's own masking test reads too."""
from __future__ import annotations

from pathlib import Path
from typing import NamedTuple


class CredentialUrl(NamedTuple):
    name: str
    url: str
    shown: str
    secret_pieces: tuple[str, ...]  # none of these may be left in anything shown


def credential_urls() -> list[CredentialUrl]:
    rows = []
    for line in (Path(__file__).parent / "credential_urls.tsv").read_text().splitlines():
        if not line.startswith("#"):
            name, url, shown, pieces = line.split("\t")
            rows.append(CredentialUrl(name, url, shown, tuple(pieces.split())))
    return rows
