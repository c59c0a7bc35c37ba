"""The manual pages the package ships, made at build from the command line and the plant file's
table of keys: in the .deb, rendered by man without a warning, with the module's own defaults."""
from __future__ import annotations

import os
import re

import pytest

from conftest import run

PAGES = {
    "usr/share/man/man1/quarvel-gateway.1.gz": ["SYNOPSIS", "--check", "SIGHUP", "EXIT STATUS", "GET /readyz",
                                                 "quarvel-plant.toml(5)"],
    "usr/share/man/man5/quarvel-plant.toml.5.gz": ["[[bridge]]", "[store]", "connection_timeout_multiplier",
                                                   "quarvel-gateway(1)"],
}


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    folder = tmp_path_factory.mktemp("deb")
    run(["dpkg-deb", "-x", str(deb), str(folder)])
    return folder


@pytest.mark.parametrize("page", PAGES)
def test_the_package_ships_the_page_and_man_renders_it_without_a_warning(unpacked, page):
    path = unpacked / page
    assert path.is_file(), f"{page} is not in the package"
    env = {**os.environ, "LC_ALL": "C.UTF-8", "MANWIDTH": "100", "MAN_KEEP_STDERR": "1"}
    result = run(["env", *(f"{k}={v}" for k, v in env.items() if k in ("LC_ALL", "MANWIDTH", "MAN_KEEP_STDERR")),
                  "man", "--warnings", "-l", str(path)])
    assert result.stderr == "", result.stderr
    text = re.sub(r".\x08", "", result.stdout)  # no overstrike, whatever the pager's settings
    for wanted in PAGES[page]:
        assert wanted in text, f"{wanted!r} not in {page}"


def test_the_plant_page_gives_the_module_s_defaults(unpacked):
    text = run(["env", "LC_ALL=C.UTF-8", "MANWIDTH=200", "man", "-l",
                str(unpacked / "usr/share/man/man5/quarvel-plant.toml.5.gz")]).stdout
    text = re.sub(r"\s+", " ", re.sub(r".\x08", "", text))
    # The constructor's defaults, written out here as the module documents them.
    for key, default in [("rpi", "2000"), ("port", "2222"), ("connection_timeout_multiplier", "5"),
                         ("use_binary_format", "true"), ("ack_timeout", "2")]:
        assert re.search(rf"\b{key} .*?default: {default};", text), key
