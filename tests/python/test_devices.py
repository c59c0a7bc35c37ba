"""The `devices` submodule: assembly presets of known field devices."""
import importlib
import sys

import pytest

import quarvel
from quarvel import Quarvel

PRESETS = [("RM75E", (4, 2, 1), "Assembly presets for the RM75E device"),
           ("ClipX", (1, 101, 100), "Assembly presets for the HBK ClipX device")]
NAMES = ("CONFIG_ASSEMBLY", "O2T_ASSEMBLY", "T2O_ASSEMBLY")


def test_submodule_attributes():
    devices = quarvel.devices
    assert devices.__doc__ == "Assembly presets for known EIP devices"
    assert devices.__name__ == "quarvel.devices"
    assert getattr(devices, "__file__", None) == getattr(quarvel, "__file__", None)
    assert sorted(n for n in dir(devices) if not n.startswith("__")) == ["ClipX", "RM75E"]
    assert importlib.import_module("quarvel.devices") is devices
    assert sys.modules["quarvel.devices"] is devices


@pytest.mark.parametrize("name, values, doc", PRESETS)
def test_preset_values_are_read_only_ints(name, values, doc):
    preset = getattr(quarvel.devices, name)
    assert preset.__doc__ == doc
    assert preset.__qualname__ == name and preset.__module__ == "quarvel.devices"
    assert tuple(getattr(preset, n) for n in NAMES) == values
    assert all(type(getattr(preset, n)) is int and 0 <= getattr(preset, n) <= 255 for n in NAMES)
    assert list(n for n in vars(preset) if n in NAMES) == list(NAMES)
    for n in NAMES:
        with pytest.raises(AttributeError):
            setattr(preset, n, 7)
    assert tuple(getattr(preset, n) for n in NAMES) == values
    with pytest.raises(TypeError, match=rf"^quarvel\.devices\.{name}: No constructor defined!$"):
        preset()


@pytest.mark.parametrize("name, values, doc", PRESETS)
def test_presets_fill_the_constructor(capfd, name, values, doc):
    preset = getattr(quarvel.devices, name)
    Quarvel("10.0.0.5", "nats://127.0.0.1:4222", "s", config_assembly=preset.CONFIG_ASSEMBLY,
            o2t_assembly=preset.O2T_ASSEMBLY, t2o_assembly=preset.T2O_ASSEMBLY)
    config, o2t, t2o = values
    assert f" Assemblies: config={config} o2t={o2t} t2o={t2o} " in capfd.readouterr().err


def test_defaults_equal_the_rm75e_presets(capfd):
    rm = quarvel.devices.RM75E
    Quarvel("10.0.0.5", "nats://127.0.0.1:4222", "s")
    Quarvel("10.0.0.5", "nats://127.0.0.1:4222", "s", config_assembly=rm.CONFIG_ASSEMBLY,
            o2t_assembly=rm.O2T_ASSEMBLY, t2o_assembly=rm.T2O_ASSEMBLY)
    first, second = [line for line in capfd.readouterr().err.splitlines() if "Quarvel created" in line]
    assert first == second
