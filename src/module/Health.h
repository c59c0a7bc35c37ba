// The binding of health(): the bridge's data path as a dict of plain values, read without waiting
// on NATS, so a health view can ask it at any time.
#pragma once

#include "bridge/Quarvel.h"

#include <pybind11/pybind11.h>

namespace bridge::module {

void bindHealth(pybind11::class_<bridge::Quarvel>& type);

} // namespace bridge::module
