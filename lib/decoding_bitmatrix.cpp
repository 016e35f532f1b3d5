// Erasure lists, the survivor matrix and its GF(2) inverse: what every decoder
// prepares on the host before it touches the GPU.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>
#include <algorithm>

#include "erasure_list.h"
#include "rebuild_rows.h"
#include "vaskel.h"

namespace {

bool only_bits(const int *mat, size_t n)
{
    for (size_t e = 0; e < n * n; ++e)
        if (mat[e] != 0 && mat[e] != 1) return false;
    return true;
}

// Gauss-Jordan elimination, pivots swapped up from below: the steps of
// Jerasure's invert_bitmatrix, so that even a singular matrix is left as it
// leaves it. On ints, for entries other than 0 and 1.
int invert_ints(int *mat, int *inv, size_t n)
{
    auto row = [n](int *a, size_t r) { return a + r * n; };
    auto swap_rows = [&](int *a, size_t r1, size_t r2) {
        for (size_t c = 0; c < n; ++c) std::swap(row(a, r1)[c], row(a, r2)[c]);
    };
    auto xor_row = [&](int *a, size_t into, size_t from) {
        for (size_t c = 0; c < n; ++c) row(a, into)[c] ^= row(a, from)[c];
    };

    for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c < n; ++c) row(inv, r)[c] = (r == c);

    for (size_t j = 0; j < n; ++j) {
        if (row(mat, j)[j] == 0) {
            size_t p = j + 1;
            while (p < n && row(mat, p)[j] == 0) ++p;
            if (p == n) return -1;
            swap_rows(mat, j, p);
            swap_rows(inv, j, p);
        }
        for (size_t p = j + 1; p < n; ++p) {
            if (row(mat, p)[j] != 0) {
                xor_row(mat, p, j);
                xor_row(inv, p, j);
            }
        }
    }
    for (size_t j = n; j-- > 0;) {
        for (size_t p = 0; p < j; ++p) {
            if (row(mat, p)[j] != 0) {
                xor_row(mat, p, j);
                xor_row(inv, p, j);
            }
        }
    }
    return 0;
}

// The same steps on rows packed 64 entries to a word, unpacked into mat and
// inv at the end, whether the matrix proves singular or not.
int invert_packed(int *mat, int *inv, size_t n)
{
    vaskel::BitRows a(n, n), b;
    for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c < n; ++c)
            if (mat[r * n + c]) a.flip(r, c);
    const bool inverted = vaskel::invert_bit_rows(a, &b);
    for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c < n; ++c) {
            mat[r * n + c] = int(a.get(r, c));
            inv[r * n + c] = int(b.get(r, c));
        }
    return inverted ? 0 : -1;
}

}  // namespace

extern "C" {

int *vaskel_erasures_to_erased(int k, int m, int *erasures)
{
    if (int64_t(k) + m > INT32_MAX) return nullptr;
    try {
        const vaskel::ErasureList list = vaskel::read_erasures(k, m, erasures);
        // An id outside the devices would write outside the flags; more than
        // m lost leaves fewer than k survivors.
        if (!list.decodable(m)) return nullptr;
        int *erased = static_cast<int *>(std::calloc(list.lost.size(), sizeof(int)));
        if (erased == nullptr) return nullptr;
        for (size_t id = 0; id < list.lost.size(); ++id) erased[id] = list.lost[id];
        return erased;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

int vaskel_invert_bitmatrix(int *mat, int *inv, int rows)
{
    if (rows < 0 || (rows > 0 && (mat == nullptr || inv == nullptr))) return -1;
    const size_t n = static_cast<size_t>(rows);
    if (!only_bits(mat, n)) return invert_ints(mat, inv, n);
    try {
        return invert_packed(mat, inv, n);
    } catch (const std::bad_alloc &) {
        return invert_ints(mat, inv, n);
    }
}

int vaskel_make_decoding_bitmatrix(int k, int m, int w, int *bitmatrix, int *erased, int *decoding_bitmatrix,
                                   int *src_ids)
{
    if (k <= 0 || m < 0 || w <= 0) return -1;
    if (erased == nullptr || decoding_bitmatrix == nullptr || src_ids == nullptr || (m > 0 && bitmatrix == nullptr))
        return -1;
    if (int64_t(k) + m > INT32_MAX) return -1;
    const size_t kw = static_cast<size_t>(k) * w;
    if (kw > INT32_MAX || kw > SIZE_MAX / sizeof(int) / kw) return -1;

    // The flags hold k + m entries; a list with fewer than k survivors must
    // not send the walk past them.
    int found = 0;
    for (int i = 0; found < k && i < k + m; ++i)
        if (!erased[i]) src_ids[found++] = i;
    if (found < k) return -1;

    int *survivors = static_cast<int *>(std::malloc(kw * kw * sizeof(int)));
    if (survivors == nullptr) return -1;
    for (int r = 0; r < k; ++r) {
        int *block = survivors + static_cast<size_t>(r) * w * kw;
        const int id = src_ids[r];
        if (id < k) {
            std::memset(block, 0, static_cast<size_t>(w) * kw * sizeof(int));
            for (int x = 0; x < w; ++x) block[x * kw + static_cast<size_t>(id) * w + x] = 1;
        } else {
            // Every engine encodes any non-zero entry as a set bit, so the
            // survivor rows must hold that bit, not the raw int.
            const int *rows = bitmatrix + static_cast<size_t>(id - k) * w * kw;
            for (size_t e = 0; e < static_cast<size_t>(w) * kw; ++e) block[e] = rows[e] != 0;
        }
    }
    int result = vaskel_invert_bitmatrix(survivors, decoding_bitmatrix, static_cast<int>(kw));
    std::free(survivors);
    return result;
}

}  // extern "C"
