// The Cauchy coding bitmatrix of the tools, made by the library
// (vaskel_cauchy_bitmatrix), as a vector.
#pragma once

#include <vector>

namespace vaskel_tool {

// Requires vaskel::cauchy_fits(k, m, w) (engine_limits.h).
std::vector<int> cauchy_bitmatrix(int k, int m, int w);

}  // namespace vaskel_tool
