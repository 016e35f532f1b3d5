/*
 * Builds a table of four kernels for each instruction set and picks one table at run time. The
 * scalar bit-counting loops are written once, as always-inline bodies, so that the portable and
 * popcnt wrappers each compile them for their own target. machines_pair_counts appends the sets
 * from portable to best, so their order decides what pair_counts takes, which is the last.
 */
#include "pair_counts.h"

#include <utility>
#include <vector>

namespace vaskel {
namespace cpu_engine {

bool avx2_pair_counts(PairCounts *kernels);    // pair_counts_avx2.cpp
bool avx512_pair_counts(PairCounts *kernels);  // pair_counts_avx512.cpp

namespace {

__attribute__((always_inline)) inline void most_shared_body(const uint64_t *masks, size_t n, uint64_t x, int *count,
                                                             int *partner)
{
    // No count is above x's own bits: the first term that shares them all
    // is the answer.
    const int all = __builtin_popcountll(x);
    // Starting at 0 with a strict compare, a term that shares no bit never wins and the partner
    // stays -1; ties keep the earlier term. With x = 0b0110 and masks 0b0010, 0b0110, 0b0111 the
    // counts run 1, 2, and the loop stops with partner 1.
    int most = 0, first = -1;
    for (size_t t = 0; t < n && most < all; ++t) {
        const int c = __builtin_popcountll(masks[t] & x);
        if (c > most) {
            most = c;
            first = int(t);
        }
    }
    *count = most;
    *partner = first;
}

__attribute__((always_inline)) inline void raise_body(const uint64_t *masks, size_t n, uint64_t x, int *count,
                                                       int *partner, int term)
{
    for (size_t t = 0; t < n; ++t) {
        const int c = __builtin_popcountll(masks[t] & x);
        // A tie leaves the older count and partner as they were.
        if (c > count[t]) {
            count[t] = c;
            partner[t] = term;
        }
    }
}

void most_shared_portable(const uint64_t *masks, size_t n, uint64_t x, int *count, int *partner)
{
    most_shared_body(masks, n, x, count, partner);
}

void raise_portable(const uint64_t *masks, size_t n, uint64_t x, int *count, int *partner, int term)
{
    raise_body(masks, n, x, count, partner, term);
}

// The same, with the popcount instruction.
__attribute__((target("popcnt"))) void most_shared_popcnt(const uint64_t *masks, size_t n, uint64_t x, int *count,
                                                         int *partner)
{
    most_shared_body(masks, n, x, count, partner);
}

__attribute__((target("popcnt"))) void raise_popcnt(const uint64_t *masks, size_t n, uint64_t x, int *count,
                                                   int *partner, int term)
{
    raise_body(masks, n, x, count, partner, term);
}

size_t first_highest_portable(const int *count, size_t n)
{
    int most = count[0];
    for (size_t t = 1; t < n; ++t) most = count[t] > most ? count[t] : most;
    // This search needs no bound: `most` was read from the array, so it is found before n.
    size_t t = 0;
    while (count[t] != most) ++t;
    return t;
}

void forget_portable(const int *partner, int *exact, size_t n, int a, int b)
{
    for (size_t t = 0; t < n; ++t)
        if (partner[t] == a || partner[t] == b) exact[t] = 0;
}

}  // namespace

const PairCounts &portable_pair_counts()
{
    static const PairCounts kernels{most_shared_portable, raise_portable, first_highest_portable, forget_portable};
    return kernels;
}

std::vector<std::pair<const char *, PairCounts>> machines_pair_counts()
{
    std::vector<std::pair<const char *, PairCounts>> all{{"portable", portable_pair_counts()}};
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("popcnt")) {
        // Only the two kernels that count bits gain from the instruction; the other two stay
        // portable.
        PairCounts k = portable_pair_counts();
        k.most_shared = most_shared_popcnt;
        k.raise = raise_popcnt;
        all.emplace_back("popcnt", k);
    }
#endif
    // Left unset until a probe returns true, as a probe fills it only then.
    PairCounts k;
    if (avx2_pair_counts(&k)) all.emplace_back("avx2", k);
    if (avx512_pair_counts(&k)) all.emplace_back("avx512", k);
    return all;
}

const PairCounts &pair_counts()
{
    // The list always holds the portable set, so back() is valid.
    static const PairCounts kernels = machines_pair_counts().back().second;
    return kernels;
}

}  // namespace cpu_engine
}  // namespace vaskel
