/*
 * Turns an erasure list into a plan that rebuild_row then reads; the destructor frees the plan's
 * arrays, including those left by a fill that failed halfway.
 */
#include "rebuild_rows.h"

#include <cstdlib>

#include "vaskel.h"

namespace vaskel {

RebuildRows::~RebuildRows()
{
    std::free(erased);
    std::free(src_ids);
    std::free(decoding_bitmatrix);
}

const int *RebuildRows::rebuild_row(int id, int x) const
{
    const size_t kw = static_cast<size_t>(k) * w;
    if (id < k) return decoding_bitmatrix + (static_cast<size_t>(id) * w + x) * kw;
    // With k 4 and w 8, bit-row 2 of coding device 5 is row (5 - 4) * 8 + 2 = 10, at entry 10 * 32
    // = 320.
    return bitmatrix + (static_cast<size_t>(id - k) * w + x) * kw;
}

// Expects a freshly constructed plan, since the counts are added to and the pointers overwritten.
bool make_rebuild_rows(RebuildRows &plan, int k, int m, int w, const int *bitmatrix, int *erasures)
{
    plan.k = k;
    plan.m = m;
    plan.w = w;
    // Borrowed, not copied: the caller's bitmatrix must outlive the plan.
    plan.bitmatrix = bitmatrix;
    plan.erased = vaskel_erasures_to_erased(k, m, erasures);
    if (plan.erased == nullptr) return false;
    for (int id = 0; id < k + m; ++id) {
        if (!plan.erased[id]) continue;
        if (id < k)
            ++plan.erased_data;
        else
            ++plan.erased_coding;
    }
    // With only coding devices lost, rebuild_row reads bitmatrix alone, so the other two arrays
    // stay null.
    if (plan.erased_data == 0) return true;

    const size_t kw = static_cast<size_t>(k) * w;
    plan.src_ids = static_cast<int *>(std::malloc(static_cast<size_t>(k) * sizeof(int)));
    if (plan.src_ids == nullptr) return false;
    plan.decoding_bitmatrix = static_cast<int *>(std::malloc(kw * kw * sizeof(int)));
    if (plan.decoding_bitmatrix == nullptr) return false;
    return vaskel_make_decoding_bitmatrix(k, m, w, const_cast<int *>(bitmatrix), plan.erased,
                                          plan.decoding_bitmatrix, plan.src_ids) >= 0;
}

}  // namespace vaskel
