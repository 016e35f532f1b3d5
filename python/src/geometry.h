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

// How a call meets a w whose field is too small for k + m: Codec raises w as
// the tools do (vaskel::cauchy_w), a plan on the Cauchy bitmatrix refuses
// with the w that would do, a plan on a bitmatrix of the caller's needs no
// field at all.
enum class FieldRule { raise_w, refuse, none };

// The geometry, or a ParameterError "<context>: <why>" naming the parameter
// and its bound in the library's words ("packetsize (12) must be a positive
// multiple of 8"); decoding: the survivors' matrix must fit too.
Geometry make_geometry(long long k, long long m, long long w, long long packetsize, const std::string &context,
                       bool decoding, FieldRule rule);

// "Codec(k 4, m 2, w 8, packetsize 12)": a call and the values it was given.
std::string call_text(const char *call, long long k, long long m, long long w, long long packetsize);

// A thread count of a call, 0 or more: else a ParameterError naming it.
int checked_threads(long long threads, const std::string &context);

// The Cauchy bitmatrix of the geometry (vaskel_cauchy_bitmatrix), or
// `given`: m*w rows of k*w entries, or m*w*k*w entries in one sequence.
std::vector<int> bitmatrix_of(const Geometry &g, py::handle given, const std::string &context);

using PlanHandle = std::shared_ptr<const vaskel_plan>;
PlanHandle adopt(vaskel_plan *plan);

// Distinct device ids, checked against the k + m devices.
std::vector<int> device_ids(const Geometry &g, py::handle ids, const char *name, const std::string &context);

}  // namespace vaskel_python
