"""The plant key table as its readers see it: the defaults it shows are the module's own, and the
gateway's --help lists every key with its type and default."""
from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

from quarvel_gateway import config, plant_keys

TOP = Path(__file__).resolve().parent.parent.parent


def test_the_bridge_defaults_are_the_module_s_constructor_defaults():
    # The constructor's documented defaults, written out.
    assert config.constructor_defaults() == {
        "plc_address": None, "nats_subject": None, "use_binary_format": True, "config_assembly": 4,
        "o2t_assembly": 2, "t2o_assembly": 1, "t2o_size": 0, "rpi": 2000, "port": 2222,
        "connection_timeout_multiplier": 5}
    store_ack = plant_keys.row("store", "ack_timeout")
    assert plant_keys.default_of(store_ack, config._module()) == 2.0


def test_a_signature_line_gives_its_keyword_defaults():
    class Method:
        __doc__ = ("configure(self: x.Y, path: str, *, level: typing.SupportsInt = 3, name: str | None = None, "
                   "on: bool = False) -> None\n\nDoes it.")
    assert plant_keys._signature_defaults(Method) == {"level": 3, "name": None, "on": False}


def test_help_lists_every_key_with_its_type_and_default():
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([*sys.path])}
    shown = subprocess.run([sys.executable, "-m", "quarvel_gateway", "--help"], cwd=TOP, env=env,
                           capture_output=True, text=True, timeout=60, check=True).stdout
    lines = [line.split() for line in shown.split("\n")]
    for key in plant_keys.KEYS:
        if key.table == "bridge.nats":
            continue  # "the keys of [nats] but url"
        assert any(words[:1] == [key.name] for words in lines), key.name
    assert ["rpi", "integer,", "2000"] in lines
    assert ["create", "boolean,", "false"] in lines
    assert ["url", "string,", "required"] in lines


def test_the_manual_pages_render_without_a_warning(tmp_path):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([*sys.path])}
    subprocess.run([sys.executable, "-m", "quarvel_gateway.reference", "man", str(tmp_path)], cwd=TOP, env=env,
                   check=True, timeout=60)
    for page, wanted in [("quarvel-gateway.1", "SIGHUP"), ("quarvel-plant.toml.5", "connection_timeout_multiplier")]:
        shown = subprocess.run(["man", "--warnings", "-l", str(tmp_path / page)], capture_output=True, text=True,
                               env={**env, "LC_ALL": "C.UTF-8", "MANWIDTH": "100", "MAN_KEEP_STDERR": "1"},
                               timeout=60, check=True)
        assert shown.stderr == "", shown.stderr
        assert wanted in re.sub(r".\x08", "", shown.stdout)
