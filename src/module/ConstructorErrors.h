// pybind11's TypeError for unusable constructor arguments repeats every argument, a NATS URL's
// password included: the credentials of the URL argument are masked in that text, nothing else.
#pragma once

#include <pybind11/pybind11.h>

namespace bridge::module {

// Routes every call of the bound class's __init__ (from the class, a subclass or super()) through a
// guard that masks the URL argument's credentials in the TypeError text; the function object, its
// signature and docstring stay as bound.
void maskCredentialsInConstructorErrors(pybind11::handle type);

} // namespace bridge::module
