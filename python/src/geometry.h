// Coding parameters as Python gives them (any int), checked into the C
// API's ints, and the bitmatrix of a geometry.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "vaskel.h"

namespace vaskel_python {

namespace py = pybind11;

struct Geometry {
    int k = 0, m = 0, w = 0, packetsize = 0;
    int64_t stripe() const { return int64_t(w) * packetsize; }
    // "k 10, m 4, w 8, packetsize 256", for messages.
    std::string text() const;
};

// Refuses, as a ParameterError, values no int of the C API holds; the
// library judges the rest.
Geometry make_geometry(long long k, long long m, long long w, long long packetsize);

// The Cauchy bitmatrix of the geometry (vaskel_cauchy_bitmatrix), or
// `given`: m*w rows of k*w entries, or m*w*k*w entries in one sequence.
std::vector<int> bitmatrix_of(const Geometry &g, py::handle given, const std::string &context);

using PlanHandle = std::shared_ptr<const vaskel_plan>;
PlanHandle adopt(vaskel_plan *plan);

// Distinct device ids, checked against the k + m devices.
std::vector<int> device_ids(const Geometry &g, py::handle ids, const char *name, const std::string &context);

}  // namespace vaskel_python
