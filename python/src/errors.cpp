/*
 * Creates the Python exception and warning classes of the module, keeps them in one shared
 * `errors` struct, and turns failures into Python exceptions. add_errors must run before the other
 * functions here, since they read the classes from that struct. A status from the C API goes
 * through check_status, which picks a class, and raise, which sets the Python error and throws
 * error_already_set for pybind11 to pass on. Damaged fragments take their own path, because their
 * exception or warning object also carries a position and an index. Raising or warning needs the
 * GIL.
 */
#include "errors.h"

#include "vaskel.h"

namespace vaskel_python {

ErrorTypes errors;

namespace {

PyObject *new_class(py::module_ &module, const char *name, const char *doc, PyObject *bases)
{
    const std::string qualified = std::string("vaskel.") + name;
    PyObject *type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
    if (type == nullptr) throw py::error_already_set();
    // Borrowing adds a reference for the module, so the one returned by the creation call stays
    // with the pointer in `errors`, and the class outlives a deletion of the module's attribute.
    module.add_object(name, py::reinterpret_borrow<py::object>(type));
    return type;
}

PyObject *bases(PyObject *first, PyObject *second)
{
    PyObject *tuple = PyTuple_Pack(2, first, second);
    if (tuple == nullptr) throw py::error_already_set();
    return tuple;
}

}  // namespace

void add_errors(py::module_ &module)
{
    // Has to come first: the exception classes below take errors.error as a base.
    errors.error = new_class(module, "Error", "Every failure of vaskel: the library's message.", PyExc_Exception);
    errors.parameter = new_class(module, "ParameterError",
                                 "Coding parameters, sizes or buffers the engine cannot take.",
                                 bases(errors.error, PyExc_ValueError));
    errors.losses = new_class(module, "TooManyLossesError",
                              "More pieces are lost than the m coding pieces can rebuild.", errors.error);
    errors.damaged = new_class(module, "DamagedFragmentError",
                               "A fragment that is truncated, not a fragment, or fails its CRC32C. position: where\n"
                               "the (first) damaged one stood in the fragments given; index: the index its header\n"
                               "names, None where the header cannot be trusted.",
                               errors.error);
    errors.foreign = new_class(module, "ForeignFragmentError",
                               "A fragment of another object, or made by a codec of another geometry.", errors.error);
    errors.memory = new_class(module, "OutOfMemoryError", "Host memory ran short.",
                              bases(errors.error, PyExc_MemoryError));
    errors.skipped = new_class(module, "DamagedFragmentWarning",
                               "A damaged fragment that a call left out, having k good ones without it.\n"
                               "position: where it stood in the fragments given; index: the index its\n"
                               "header names, None where the header cannot be trusted.",
                               PyExc_UserWarning);
}

namespace {

py::object damage_object(PyObject *type, const Damage &damage, const std::string &message)
{
    py::object made = py::reinterpret_borrow<py::object>(type)(message);
    // A negative number means unknown and becomes None, while 0 is a real position.
    made.attr("position") = damage.position < 0 ? py::none() : py::object(py::int_(damage.position));
    made.attr("index") = damage.index < 0 ? py::none() : py::object(py::int_(damage.index));
    return made;
}

}  // namespace

void raise_damaged(const Damage &first, const std::string &message)
{
    const py::object error = damage_object(errors.damaged, first, message);
    PyErr_SetObject(errors.damaged, error.ptr());
    throw py::error_already_set();
}

void warn_skipped(const Damage &damage)
{
    // Being a Warning instance, it gives warn its category by its own class. Under an "error"
    // filter warn raises, and the exception leaves through here.
    const py::object warning =
        damage_object(errors.skipped, damage, damage.why + ": skipped, the others decode without it");
    // stacklevel 1 from C is the Python line that made the Codec call.
    py::module_::import("warnings").attr("warn")(warning, py::arg("stacklevel") = 1);
}

void raise(PyObject *type, const std::string &message)
{
    // Sends even a plain message through damage_object, so that handlers find `position` and
    // `index` on every DamagedFragmentError raised here.
    if (type == errors.damaged) raise_damaged({}, message);
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void check_status(int status, const std::string &context)
{
    if (status == VASKEL_OK) return;
    // A status with no case below keeps this base class, so a new library code still raises
    // vaskel.Error.
    PyObject *type = errors.error;
    switch (status) {
    case VASKEL_ERR_PARAMETER:
    case VASKEL_ERR_NULL:
    case VASKEL_ERR_SIZE:
    case VASKEL_ERR_FIELD: type = errors.parameter; break;
    case VASKEL_ERR_ERASURES:
    case VASKEL_ERR_SINGULAR: type = errors.losses; break;
    case VASKEL_ERR_MEMORY: type = errors.memory; break;
    default: break;
    }
    raise(type, context + ": " + vaskel_strerror(status));
}

}  // namespace vaskel_python
