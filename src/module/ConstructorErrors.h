// pybind11's TypeError for unusable constructor arguments repeats every argument, a NATS URL's
// password included: the credentials in that text are masked, the signature and docstring kept.
#pragma once

#include <pybind11/pybind11.h>

namespace bridge::module {

// Routes constructor calls of the bound class `type` through a guard that masks credentials in
// the TypeError text; the class's __init__ (its signature and docstring) stays as bound.
void maskCredentialsInConstructorErrors(pybind11::handle type);

} // namespace bridge::module
