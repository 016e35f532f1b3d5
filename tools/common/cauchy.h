// The Cauchy coding bitmatrix of the tools, made by the library
// (vaskel_cauchy_bitmatrix), as a vector.
#pragma once

#include <vector>

namespace vaskel_tool {

// Whether GF(2^w) has the k + m distinct points the matrix needs; without
// them the divisors leave the field.
bool cauchy_fits(int k, int m, int w);

// Requires cauchy_fits(k, m, w).
std::vector<int> cauchy_bitmatrix(int k, int m, int w);

}  // namespace vaskel_tool
