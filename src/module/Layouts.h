// The submodule quarvel.layouts (the registry reader) and quarvel.decode_message: Python on the
// module's own functions (decode, layout_id, _nats_request), run once at import.
#pragma once

#include <pybind11/pybind11.h>

namespace bridge::module {

void bindLayouts(pybind11::module_& module);

} // namespace bridge::module
