// The binding of _probe: the device test of bridge/eip/Probe.h for `quarvel-gateway probe`.
#pragma once

#include <pybind11/pybind11.h>

namespace bridge::module {

// Binds the private function _probe.
void bindProbe(pybind11::module_& module);

} // namespace bridge::module
