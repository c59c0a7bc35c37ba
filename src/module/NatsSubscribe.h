// The binding of _nats_subscribe and its _Subscription: a bridge's samples read from NATS for
// `quarvel-gateway tail`.
#pragma once

#include <pybind11/pybind11.h>

namespace bridge::module {

// Binds the private function _nats_subscribe and the class _Subscription.
void bindNatsSubscribe(pybind11::module_& module);

} // namespace bridge::module
