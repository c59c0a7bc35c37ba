// The binding of configure_nats: keyword-only NATS options beyond the constructor, each a path
// (str or os.PathLike) or a text, converted with errors that name the option.
#pragma once

#include "bridge/Quarvel.h"

#include <pybind11/pybind11.h>

namespace bridge::module {

void bindConfigureNats(pybind11::class_<bridge::Quarvel>& type);

} // namespace bridge::module
