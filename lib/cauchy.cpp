// The Cauchy coding bitmatrix the tools write and read: element (i, j) of the
// m by k coding matrix is 1 / (i XOR (m + j)) in GF(2^w), each element
// turned into its w by w binary form the way Jerasure does. The field is
// Jerasure's own (polynomial basis, its default polynomial for each w), so
// that the coded files are the same.
#include <cstddef>
#include <cstdint>

#include "engine_limits.h"
#include "vaskel.h"
#include "verbose.h"

namespace {

// x^w reduced: the low bits of each w's default primitive polynomial.
constexpr uint32_t kReduction[33] = {0,      0,     0x3,   0x3,      0x3,  0x5,  0x3,  0x9,  0x1d,
                                     0x11,   0x9,   0x5,   0x53,     0x1b, 0x443, 0x3, 0x100b, 0x9,
                                     0x81,   0x27,  0x9,   0x5,      0x3,  0x21, 0x87, 0x9,  0x47,
                                     0x27,   0x9,   0x5,   0x800007, 0x9,  0x400007};

uint32_t times_x(uint32_t a, int w)
{
    const uint32_t top = uint32_t(1) << (w - 1);
    const uint32_t mask = w == 32 ? 0xffffffffu : (uint32_t(1) << w) - 1;
    return ((a << 1) & mask) ^ ((a & top) ? kReduction[w] : 0);
}

uint32_t multiply(uint32_t a, uint32_t b, int w)
{
    uint32_t product = 0;
    for (; b != 0; b >>= 1, a = times_x(a, w))
        if (b & 1) product ^= a;
    return product;
}

// a^(2^w - 2), the inverse of a non-zero a.
uint32_t inverse(uint32_t a, int w)
{
    uint32_t result = 1;
    uint32_t square = a;
    for (int bit = 1; bit < w; ++bit) {  // the exponent's bits 1 .. w-1 are set, bit 0 is not
        square = multiply(square, square, w);
        result = multiply(result, square, w);
    }
    return result;
}

int cauchy_bitmatrix(int k, int m, int w, int *bitmatrix)
{
    if (k <= 0 || m <= 0 || w < 1 || w > 32) return VASKEL_ERR_PARAMETER;
    if (!vaskel::cauchy_fits(k, m, w)) return VASKEL_ERR_FIELD;
    using vaskel::saturating_product;
    if (saturating_product(saturating_product(k, w), saturating_product(m, w)) > INT32_MAX) return VASKEL_ERR_PARAMETER;
    if (bitmatrix == nullptr) return VASKEL_ERR_NULL;
    const size_t row = size_t(k) * w;
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < k; ++j) {
            // m + j > i, so the divisor is never 0.
            uint32_t element = inverse(uint32_t(i) ^ uint32_t(m + j), w);
            // Column x of the block is element * 2^x, bit l of it in row l.
            for (int x = 0; x < w; ++x) {
                for (int l = 0; l < w; ++l)
                    bitmatrix[(size_t(i) * w + l) * row + size_t(j) * w + x] = (element >> l) & 1;
                element = times_x(element, w);
            }
        }
    }
    return VASKEL_OK;
}

}  // namespace

extern "C" int vaskel_cauchy_bitmatrix(int k, int m, int w, int *bitmatrix)
{
    const char *call = __func__;
    return vaskel::guarded(call, [&] { return vaskel::told(call, cauchy_bitmatrix(k, m, w, bitmatrix)); });
}
