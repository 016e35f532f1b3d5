#include "cauchy.h"

#include <cstdint>
#include <cstdlib>
#include <new>

extern "C" {
#include <galois.h>
#include <jerasure.h>
}

namespace vaskel_tool {

bool cauchy_fits(int k, int m, int w)
{
    return k > 0 && m > 0 && w >= 1 && w <= 32 && int64_t(k) + m <= (int64_t(1) << w);
}

std::vector<int> cauchy_bitmatrix(int k, int m, int w)
{
    std::vector<int> matrix(size_t(k) * m);
    // m + j > i, so the divisor is never 0.
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < k; ++j) matrix[size_t(i) * k + j] = galois_single_divide(1, i ^ (m + j), w);
    int *bits = jerasure_matrix_to_bitmatrix(k, m, w, matrix.data());
    if (bits == nullptr) throw std::bad_alloc();
    std::vector<int> result(bits, bits + size_t(k) * m * w * w);
    std::free(bits);
    return result;
}

}  // namespace vaskel_tool
