// Binding of Quarvel.configure_connection (the T->O connection type) and of the rule on its
// values that the gateway judges a plant file by.
#pragma once

#include "bridge/Quarvel.h"

#include <pybind11/pybind11.h>

namespace bridge::module {

// Binds configure_connection on the class and the private function _connection_problem.
void bindConfigureConnection(pybind11::class_<bridge::Quarvel>& type, pybind11::module_& module);

} // namespace bridge::module
