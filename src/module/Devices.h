// Assembly-instance presets of the field devices quarvel knows, for the constructor's
// config_assembly, o2t_assembly and t2o_assembly arguments.
#pragma once

#include <cstdint>

namespace pybind11 {
class module_;
}

namespace bridge::devices {

struct RM75E {
    static constexpr std::uint32_t CONFIG_ASSEMBLY = 4;
    static constexpr std::uint32_t O2T_ASSEMBLY = 2;
    static constexpr std::uint32_t T2O_ASSEMBLY = 1;
};

struct ClipX {
    static constexpr std::uint32_t CONFIG_ASSEMBLY = 1;
    static constexpr std::uint32_t O2T_ASSEMBLY = 101;
    static constexpr std::uint32_t T2O_ASSEMBLY = 100;
};

// Creates the submodule `devices` of `parent` with the two preset classes.
void bindDevices(pybind11::module_& parent);

} // namespace bridge::devices
