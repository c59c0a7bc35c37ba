# Type stub of the submodule `quarvel.devices`: the assembly presets, read-only class constants.
"""Assembly presets for known EIP devices"""

import typing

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
