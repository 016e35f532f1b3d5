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
    PyObject *skipped = nullptr;    // DamagedFragmentWarning: a damaged fragment left out of a decode
};

extern ErrorTypes errors;

// Makes the classes and adds them to the module.
void add_errors(py::module_ &module);

// Raises `type` with `message`.
[[noreturn]] void raise(PyObject *type, const std::string &message);

// A damaged fragment: its position in the list a call was given, and the
// index its header names (-1: none to trust). As a DamagedFragmentError,
// and as the DamagedFragmentWarning of one skipped; both carry `position`
// and `index` (None for -1) as attributes.
struct Damage {
    std::string why;
    int64_t position = -1;
    int64_t index = -1;
};
[[noreturn]] void raise_damaged(const Damage &first, const std::string &message);
void warn_skipped(const Damage &damage);

// Raises the exception of a status of the C API, with `context` (the call
// and its geometry) before the library's text. Returns when status is 0.
void check_status(int status, const std::string &context);

}  // namespace vaskel_python
