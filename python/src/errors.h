// vaskel.Error and its subclasses, raised from C++ with the library's text.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vaskel_python {

namespace py = pybind11;

struct ErrorTypes {
    PyObject *error = nullptr;      // vaskel.Error: every failure below, and the runtime's
    PyObject *parameter = nullptr;  // ParameterError (also a ValueError): geometry, sizes, buffers
    PyObject *losses = nullptr;     // TooManyLossesError: fewer than k pieces to decode from
    PyObject *damaged = nullptr;    // DamagedFragmentError: a fragment that fails its checks
    PyObject *foreign = nullptr;    // ForeignFragmentError: a fragment of another object or codec
    PyObject *memory = nullptr;     // OutOfMemoryError (also a MemoryError)
};

extern ErrorTypes errors;

// Makes the classes and adds them to the module.
void add_errors(py::module_ &module);

// Raises `type` with `message`.
[[noreturn]] void raise(PyObject *type, const std::string &message);

// Raises the exception of a status of the C API, with `context` (the call
// and its geometry) before the library's text. Returns when status is 0.
void check_status(int status, const std::string &context);

}  // namespace vaskel_python
