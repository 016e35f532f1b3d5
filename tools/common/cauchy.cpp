/*
 * Sizes a vector for the coding bitmatrix, has the library fill it and turns a failing status into
 * an exception.
 */
#include "cauchy.h"

#include <stdexcept>

#include "vaskel.h"

namespace vaskel_tool {

std::vector<int> cauchy_bitmatrix(int k, int m, int w)
{
    // Starting with size_t(k) keeps the whole product out of int.
    std::vector<int> result(size_t(k) * m * w * w);
    const int status = vaskel_cauchy_bitmatrix(k, m, w, result.data());
    if (status != VASKEL_OK) throw std::runtime_error(vaskel_strerror(status));
    return result;
}

}  // namespace vaskel_tool
