// The guard around the bound constructor; see ConstructorErrors.h. It sits in the type's init slot,
// so `Quarvel.__init__` (and what help() shows) is untouched.
#include "module/ConstructorErrors.h"

#include "bridge/CredentialMask.h"

#include <string>

namespace py = pybind11;

namespace bridge::module {
namespace {

// Each str or bytes argument appears in the text as its repr; put the masked repr in its place.
void replaceArgument(std::string& message, py::handle value) {
    py::object masked;
    if (py::isinstance<py::str>(value)) {
        masked = py::str(maskCredentials(value.cast<std::string>()));
    } else if (py::isinstance<py::bytes>(value)) {
        masked = py::bytes(maskCredentials(value.cast<std::string>()));
    } else {
        return;
    }
    const std::string original = py::repr(value).cast<std::string>();
    const std::string replacement = py::repr(masked).cast<std::string>();
    if (original == replacement) {
        return;
    }
    for (std::size_t at = message.find(original); at != std::string::npos;
         at = message.find(original, at + replacement.size())) {
        message.replace(at, original.size(), replacement);
    }
}

int initMaskingCredentials(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The bound __init__, looked up as the interpreter's own init slot would.
    PyObject* init = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__init__");
    if (init == nullptr) {
        return -1;
    }
    PyObject* result = nullptr;
    {
        const py::tuple withSelf(PyTuple_GET_SIZE(args) + 1);
        withSelf[0] = py::reinterpret_borrow<py::object>(self);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
            withSelf[static_cast<std::size_t>(i + 1)] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, i));
        }
        result = PyObject_Call(init, withSelf.ptr(), kwargs);
    }
    Py_DECREF(init);
    if (result != nullptr) {
        Py_DECREF(result);
        return 0;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
        return -1;
    }
    try {
        py::error_already_set error;  // takes the pending TypeError
        std::string message = py::str(error.value()).cast<std::string>();
        for (const py::handle value : py::reinterpret_borrow<py::tuple>(args)) {
            replaceArgument(message, value);
        }
        if (kwargs != nullptr) {
            for (const auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
                replaceArgument(message, item.second);
            }
        }
        PyErr_SetString(PyExc_TypeError, message.c_str());
    } catch (py::error_already_set& failure) {
        failure.restore();
    } catch (const std::exception& failure) {
        PyErr_SetString(PyExc_TypeError, failure.what());
    }
    return -1;
}

} // namespace

void maskCredentialsInConstructorErrors(py::handle type) {
    auto* typeObject = reinterpret_cast<PyTypeObject*>(type.ptr());
    typeObject->tp_init = initMaskingCredentials;
    PyType_Modified(typeObject);
}

} // namespace bridge::module
