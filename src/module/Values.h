// The bindings of layouts and values: quarvel.decode, quarvel.layout_id and
// Quarvel.configure_values; conversion from Python's list of dicts only, the rules are the layout's.
#pragma once

#include "bridge/Quarvel.h"
#include "bridge/values/Layout.h"

#include <pybind11/pybind11.h>

namespace bridge::module {

// A layout from a list of dicts with the keys of a field; ValueError with the layout's line.
bridge::values::Layout layoutOf(pybind11::handle fields);

void bindValues(pybind11::module_& module);
void bindConfigureValues(pybind11::class_<bridge::Quarvel>& type);

} // namespace bridge::module
