// The `devices` submodule: read-only class attributes, no constructors.
#include "module/Devices.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace bridge::devices {
namespace {

template <typename Preset>
void bindPreset(py::module_& devices, const char* name, const char* doc) {
    py::class_<Preset>(devices, name, doc)
        .def_property_readonly_static("CONFIG_ASSEMBLY", [](const py::object&) { return Preset::CONFIG_ASSEMBLY; })
        .def_property_readonly_static("O2T_ASSEMBLY", [](const py::object&) { return Preset::O2T_ASSEMBLY; })
        .def_property_readonly_static("T2O_ASSEMBLY", [](const py::object&) { return Preset::T2O_ASSEMBLY; });
}

} // namespace

void bindDevices(py::module_& parent) {
    py::module_ devices = parent.def_submodule("devices", "Assembly presets for known EIP devices");
    bindPreset<RM75E>(devices, "RM75E", "Assembly presets for the RM75E device");
    bindPreset<ClipX>(devices, "ClipX", "Assembly presets for the HBK ClipX device");
}

} // namespace bridge::devices
