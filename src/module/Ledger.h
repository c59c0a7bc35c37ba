// The binding of configure_ledger and of its rule for the gateway's check (_ledger_problem).
#pragma once

#include "bridge/Quarvel.h"

#include <pybind11/pybind11.h>

namespace bridge::module {

void bindConfigureLedger(pybind11::class_<bridge::Quarvel>& type, pybind11::module_& module);

} // namespace bridge::module
