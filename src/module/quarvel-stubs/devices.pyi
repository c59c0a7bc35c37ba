# Type stub of the submodule `quarvel.devices`: the assembly presets, read-only class constants.
"""Assembly presets for known EIP devices"""

import typing

class AssemblyPreset(typing.Protocol):
    """What every preset class provides, for annotations (only type checkers know this name)"""

    @property
    def CONFIG_ASSEMBLY(self) -> int: ...
    @property
    def O2T_ASSEMBLY(self) -> int: ...
    @property
    def T2O_ASSEMBLY(self) -> int: ...

class RM75E:
    """Assembly presets for the RM75E device"""

    CONFIG_ASSEMBLY: typing.Final = 4
    O2T_ASSEMBLY: typing.Final = 2
    T2O_ASSEMBLY: typing.Final = 1

class ClipX:
    """Assembly presets for the HBK ClipX device"""

    CONFIG_ASSEMBLY: typing.Final = 1
    O2T_ASSEMBLY: typing.Final = 101
    T2O_ASSEMBLY: typing.Final = 100
