// The guard around the bound constructor; see ConstructorErrors.h. It takes the place of the
// constructor function's entry point, so every way in (Quarvel(...), a subclass, super().__init__)
// passes it, while `Quarvel.__init__` (and what help() shows) stays the function pybind11 made.
#include "module/ConstructorErrors.h"

#include "bridge/nats/CredentialMask.h"

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace bridge::module {
namespace {

// Where the URL comes in a call of __init__: by position after self and plc_address, or by name.
constexpr Py_ssize_t kUrlPosition = 2;
constexpr const char* kUrlKeyword = "nats_url";

// pybind11's entry point of every bound function, which the guard calls first.
struct Dispatcher : py::cpp_function {
    using py::cpp_function::dispatcher;
};

py::handle urlArgument(PyObject* const* args, Py_ssize_t positional, PyObject* keywordNames) {
    if (positional > kUrlPosition) {
        return args[kUrlPosition];
    }
    if (keywordNames != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keywordNames); ++i) {
            if (PyUnicode_EqualToUTF8(PyTuple_GET_ITEM(keywordNames, i), kUrlKeyword) == 1) {
                return args[positional + i];
            }
        }
    }
    return {};
}

// The URL with its credentials masked, of the URL's own type; None for a value that is no text.
py::object masked(py::handle url) {
    if (py::isinstance<py::str>(url)) {
        // A str that UTF-8 cannot encode (a lone surrogate) is refused by the conversion, yet listed
        // in the message: masked all the same, its surrogates carried through.
        const auto bytes = py::reinterpret_steal<py::bytes>(
            py::handle(PyUnicode_AsEncodedString(url.ptr(), "utf-8", "surrogatepass")));
        if (!bytes) {
            throw py::error_already_set();
        }
        return py::bytes(nats::maskCredentials(static_cast<std::string>(bytes))).attr("decode")("utf-8", "surrogatepass");
    }
    if (py::isinstance<py::bytes>(url)) {
        return py::bytes(nats::maskCredentials(static_cast<std::string>(py::reinterpret_borrow<py::bytes>(url))));
    }
    if (py::isinstance<py::bytearray>(url)) {
        return py::bytearray(nats::maskCredentials(static_cast<std::string>(py::reinterpret_borrow<py::bytearray>(url))));
    }
    return py::none();
}

// The message lists each argument as its repr: the URL's repr is replaced by the masked one, in
// the exception itself, so that its type, traceback and everything else stay pybind11's.
void maskUrlIn(const py::error_already_set& error, py::handle url) {
    const py::object maskedUrl = masked(url);
    if (maskedUrl.is_none()) {
        return;
    }
    const py::str original = py::repr(url);
    const py::str shown = py::repr(maskedUrl);
    if (original.equal(shown)) {
        return;
    }
    py::list texts;
    for (const py::handle text : py::tuple(error.value().attr("args"))) {
        texts.append(py::isinstance<py::str>(text) ? text.attr("replace")(original, shown)
                                                   : py::reinterpret_borrow<py::object>(text));
    }
    error.value().attr("args") = py::tuple(texts);
}

PyObject* constructMaskingCredentials(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* keywordNames) {
    PyObject* const result = Dispatcher::dispatcher(self, args, nargsf, keywordNames);
    if (result != nullptr || !PyErr_ExceptionMatches(PyExc_TypeError)) {
        return result;
    }
    const py::handle url = urlArgument(args, PyVectorcall_NARGS(nargsf), keywordNames);
    if (!url) {
        return nullptr;
    }
    py::error_already_set error;  // takes the pending TypeError
    try {
        maskUrlIn(error, url);
    } catch (py::error_already_set& failure) {
        failure.restore();  // never the unmasked text
        return nullptr;
    }
    error.restore();
    return nullptr;
}

} // namespace

void maskCredentialsInConstructorErrors(py::handle type) {
    const py::handle function = py::detail::get_function(type.attr("__init__"));
    const auto pybind11Entry = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Dispatcher::dispatcher));
    // The method table entry belongs to this one function object, made by pybind11 for it alone.
    PyMethodDef* const entry =
        function && PyCFunction_Check(function.ptr()) ? reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml
                                                      : nullptr;
    if (entry == nullptr || entry->ml_meth != pybind11Entry) {
        throw std::logic_error("the bound constructor is not a pybind11 function");
    }
    entry->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(constructMaskingCredentials));
}

} // namespace bridge::module
