// The binding of _nats_request: one NATS request with configure_nats's options, for the gateway's
// JetStream API calls.
#pragma once

#include <pybind11/pybind11.h>

namespace bridge::module {

// Binds the private function _nats_request.
void bindNatsRequest(pybind11::module_& module);

} // namespace bridge::module
