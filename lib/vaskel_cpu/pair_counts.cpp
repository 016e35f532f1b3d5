/*
 * Counts the bits that term masks share with a given mask, to find its best partner or to raise
 * stored bests, and hands both loops out through a table of function pointers.
 */
#include "pair_counts.h"

namespace vaskel {
namespace cpu_engine {

bool avx512_pair_counts(PairCounts *kernels);  // pair_counts_avx512.cpp

namespace {

VASKEL_TARGET_CLONES("popcnt", "default") void most_shared_portable(const uint64_t *masks, size_t n,
                                                                               uint64_t x, int *count, int *partner)
{
    // No count is above x's own bits: the first term that shares them all
    // is the answer.
    const int all = __builtin_popcountll(x);
    int most = 0, first = -1;
    // A zero x makes all zero, so the loop never runs and the result is 0 and -1.
    for (size_t t = 0; t < n && most < all; ++t) {
        const int c = __builtin_popcountll(masks[t] & x);
        // Strictly more, so the lowest index wins a tie: counts 1, 3, 3 give partner 1.
        if (c > most) {
            most = c;
            first = int(t);
        }
    }
    *count = most;
    *partner = first;
}

VASKEL_TARGET_CLONES("popcnt", "default") void raise_portable(const uint64_t *masks, size_t n, uint64_t x,
                                                                         int *count, int *partner, int term)
{
    for (size_t t = 0; t < n; ++t) {
        const int c = __builtin_popcountll(masks[t] & x);
        // An equal count keeps the earlier partner.
        if (c > count[t]) {
            count[t] = c;
            partner[t] = term;
        }
    }
}

}  // namespace

const PairCounts &portable_pair_counts()
{
    static const PairCounts kernels{most_shared_portable, raise_portable};
    return kernels;
}

const PairCounts &pair_counts()
{
    static const PairCounts kernels = [] {
        // Starting from the portable table leaves both pointers callable wherever the next call
        // sets nothing.
        PairCounts k = portable_pair_counts();
        avx512_pair_counts(&k);
        return k;
    }();
    return kernels;
}

}  // namespace cpu_engine
}  // namespace vaskel
