// What a decode works out on the host before it codes, the same for the GPU
// engines and the CPU engine: which devices are lost, which survivors stand
// in for the data devices, and the rows that rebuild each lost device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vaskel {

// A GF(2) matrix with its rows packed 64 columns to a word.
struct BitRows {
    size_t rows = 0, cols = 0, words = 0;
    std::vector<uint64_t> bits;

    BitRows() = default;
    BitRows(size_t r, size_t c) : rows(r), cols(c), words((c + 63) / 64), bits(r * words, 0) {}
    uint64_t *row(size_t r) { return &bits[r * words]; }
    const uint64_t *row(size_t r) const { return &bits[r * words]; }
    bool get(size_t r, size_t c) const { return row(r)[c / 64] >> (c % 64) & 1; }
    void flip(size_t r, size_t c) { row(r)[c / 64] ^= uint64_t(1) << (c % 64); }
};

// Gauss-Jordan elimination of the square `a` into its inverse, pivots
// swapped up from below: Jerasure's steps, so that a singular matrix is left
// as Jerasure leaves it. false when singular. May throw std::bad_alloc.
bool invert_bit_rows(BitRows &a, BitRows *inverse);

// The first k survivors of `lost` (k + m flags) into src_ids, and the k*w
// rows that rebuild the data devices' bit-rows from theirs (columns j*w + y:
// bit-row y of survivor src_ids[j]); false when fewer than k survive or they
// are singular. May throw std::bad_alloc.
bool decoding_bit_rows(int k, int m, int w, const int *bitmatrix, const std::vector<char> &lost,
                       std::vector<int> *src_ids, BitRows *rows);

struct RebuildRows {
    int k = 0, m = 0, w = 0;
    const int *bitmatrix = nullptr;
    int *erased = nullptr;              // k + m flags
    int *src_ids = nullptr;             // k survivor ids, when a data device is lost
    int *decoding_bitmatrix = nullptr;  // k*w by k*w, when a data device is lost
    int erased_data = 0;
    int erased_coding = 0;

    RebuildRows() = default;
    RebuildRows(const RebuildRows &) = delete;
    RebuildRows &operator=(const RebuildRows &) = delete;
    ~RebuildRows();

    int erased_count() const { return erased_data + erased_coding; }

    // The k*w entries of bit-row x of the rows that rebuild lost device `id`:
    // a row of the decoding bitmatrix for a data device (its columns select
    // bit-rows of the survivors src_ids), a row of the bitmatrix for a coding
    // device (its columns select bit-rows of the data devices).
    const int *rebuild_row(int id, int x) const;

    // Calls f(id, position) for each lost device in ascending id, data
    // devices before coding devices; position counts from 0 and is the
    // kernels' bitmatrix_id.
    template <class F> void for_each_erased(F &&f) const
    {
        for (int id = 0, position = 0; id < k + m; ++id)
            if (erased[id]) f(id, position++);
    }
};

// Fills the plan; false when the erasures cannot be decoded (an id outside
// the devices, more than m lost, a singular system) or memory is short.
bool make_rebuild_rows(RebuildRows &plan, int k, int m, int w, const int *bitmatrix, int *erasures);

}  // namespace vaskel
