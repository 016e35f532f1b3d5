/*
 * Turns the numbers and objects a Python caller passes into the ints and vectors the C API takes,
 * or raises an exception that opens with the caller's context. make_geometry comes first:
 * bitmatrix_of and device_ids take their sizes and bounds from the Geometry it returns. Nothing is
 * kept between calls, and a plan passed to adopt is from then on owned by its handle.
 */
#include "geometry.h"

#include <algorithm>
#include <climits>

#include "buffers.h"
#include "engine_limits.h"
#include "errors.h"

namespace vaskel_python {

std::string Geometry::text() const
{
    return "k " + std::to_string(k) + ", m " + std::to_string(m) + ", w " + std::to_string(w) + ", packetsize " +
           std::to_string(packetsize);
}

std::string call_text(const char *call, long long k, long long m, long long w, long long packetsize)
{
    return std::string(call) + "(k " + std::to_string(k) + ", m " + std::to_string(m) + ", w " + std::to_string(w) +
           ", packetsize " + std::to_string(packetsize) + ")";
}

Geometry make_geometry(long long k, long long m, long long w, long long packetsize, const std::string &context,
                       bool decoding, FieldRule rule)
{
    // The library's own words for every bound of an int of its calls.
    if (auto fault = vaskel::plain_geometry_fault(k, m, w, packetsize,
                                                  decoding ? vaskel::Direction::decode : vaskel::Direction::encode))
        raise(errors.parameter, context + ": " + *fault);
    // Raising w comes before the fit check, so the check and the returned Geometry both see the
    // raised value. Under refuse, k 10, m 4, w 3 fails with 14 against 2^3 = 8.
    if (rule == FieldRule::raise_w) w = vaskel::cauchy_w(k, m, w);
    if (rule != FieldRule::none && !vaskel::cauchy_fits(k, m, w))
        raise(errors.parameter, context + ": k + m (" + std::to_string(k + m) + ") must be at most 2^w (" +
                                    std::to_string(int64_t(1) << w) + ") for the Cauchy bitmatrix; w " +
                                    std::to_string(vaskel::cauchy_w(k, m, w)) + " holds them");
    return {int(k), int(m), int(w), int(packetsize)};
}

int checked_threads(long long threads, const std::string &context)
{
    // Zero passes through unchanged. The upper bound is mentioned only when it is the one broken.
    if (threads < 0 || threads > INT_MAX)
        raise(errors.parameter, context + ": threads (" + std::to_string(threads) + ") must be 0 or more" +
                                    (threads > INT_MAX ? " and below 2^31" : ""));
    return int(threads);
}

std::vector<int> bitmatrix_of(const Geometry &g, py::handle given, const std::string &context)
{
    if (g.k <= 0 || g.m <= 0 || g.w < 1 || g.w > 32) check_status(VASKEL_ERR_PARAMETER, context);
    const int64_t rows = int64_t(g.m) * g.w, columns = int64_t(g.k) * g.w;
    // The matrix is bounded in bytes, not entries: k 10, m 4, w 8 makes 32 rows of 80, 2560
    // entries or 10240 bytes.
    if (rows * columns * int64_t(sizeof(int)) >= INT_MAX) check_status(VASKEL_ERR_PARAMETER, context);
    std::vector<int> bits(size_t(rows * columns));
    if (given.is_none()) {
        check_status(vaskel_cauchy_bitmatrix(g.k, g.m, g.w, bits.data()), context);
        return bits;
    }
    const std::string shape = std::to_string(rows) + " rows of " + std::to_string(columns) + " entries";
    if (!PySequence_Check(given.ptr()) && !PyObject_CheckBuffer(given.ptr()))
        raise(errors.parameter, context + ": the bitmatrix is " + type_name(given) + "; pass " + shape);
    const py::sequence outer = py::reinterpret_borrow<py::sequence>(given);
    auto entry = [&](py::handle value) {
        // PyNumber_Index takes ints and objects with __index__, but not floats. Its TypeError is
        // cleared so that the ParameterError takes its place.
        PyObject *index = PyNumber_Index(value.ptr());
        if (index == nullptr) {
            PyErr_Clear();
            raise(errors.parameter, context + ": a bitmatrix entry is " + type_name(value) + ", not an int");
        }
        // Any nonzero entry is stored as 1, so a 2 in the caller's matrix counts as a set bit.
        const int set = PyObject_IsTrue(index);
        Py_DECREF(index);
        return set;
    };
    size_t at = 0;
    // The outer length tells the two layouts apart. For k 4, m 2, w 8, 512 entries are one flat
    // sequence and 16 are rows of 32.
    if (int64_t(outer.size()) == rows * columns) {
        for (py::handle value : outer) bits[at++] = entry(value);
        return bits;
    }
    if (int64_t(outer.size()) != rows)
        raise(errors.parameter, context + ": the bitmatrix has " + std::to_string(outer.size()) + " entries or rows; pass " +
                                    shape);
    for (py::handle row : outer) {
        // Each row is measured before it is read, so a short or long one cannot shift the entries
        // of the rows after it.
        if (!PySequence_Check(row.ptr()) || int64_t(PySequence_Size(row.ptr())) != columns)
            raise(errors.parameter, context + ": a bitmatrix row is not " + std::to_string(columns) + " entries; pass " +
                                        shape);
        for (py::handle value : py::reinterpret_borrow<py::sequence>(row)) bits[at++] = entry(value);
    }
    return bits;
}

// The plan is freed when the last copy of the handle goes, so a caller holding a copy keeps it
// alive.
PlanHandle adopt(vaskel_plan *plan) { return PlanHandle(plan, [](const vaskel_plan *p) { vaskel_plan_free(const_cast<vaskel_plan *>(p)); }); }

std::vector<int> device_ids(const Geometry &g, py::handle ids, const char *name, const std::string &context)
{
    // Iterators such as generators are accepted and used up; a set or a dict is neither a sequence
    // nor an iterator and is refused.
    if (!PySequence_Check(ids.ptr()) && !PyIter_Check(ids.ptr()))
        raise(errors.parameter, context + ": " + name + " is " + type_name(ids) + ", not a sequence of device ids");
    std::vector<int> out;
    for (py::handle value : py::reinterpret_borrow<py::iterable>(ids)) {
        PyObject *index = PyNumber_Index(value.ptr());
        if (index == nullptr) {
            PyErr_Clear();
            raise(errors.parameter, context + ": " + name + " holds " + type_name(value) + ", not an int");
        }
        const long long id = PyLong_AsLongLong(index);
        Py_DECREF(index);
        // An int too big for long long comes back as -1 with an OverflowError set. Clearing the
        // error leaves the range check below to refuse the -1.
        if (PyErr_Occurred()) PyErr_Clear();
        if (id < 0 || id >= int64_t(g.k) + g.m)
            raise(errors.parameter, context + ": " + name + " holds " + std::to_string(id) + ", not a device id 0.." +
                                        std::to_string(int64_t(g.k) + g.m - 1));
        // Repeats are dropped and the first occurrence keeps its place: 5, 1, 5 gives 5, 1.
        if (std::find(out.begin(), out.end(), int(id)) == out.end()) out.push_back(int(id));
    }
    return out;
}

}  // namespace vaskel_python
