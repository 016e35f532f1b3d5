// The pair search's inner loops over its terms: how many rows each term
// shares with a mask (for masks of one word), the first of the highest
// counts, and the counts that may have fallen. Portable, with scalar
// popcounts, AVX2 and AVX-512 (with VPOPCNTDQ), all with the same answers. Chosen at
// run time by plain function pointers (no ifunc, which sanitizer runtimes do
// not survive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vaskel {
namespace cpu_engine {

struct PairCounts {
    // The first term t in [0, n) whose masks[t] & x has the most bits, and
    // that count; -1 and 0 when no term shares a bit with x.
    void (*most_shared)(const uint64_t *masks, size_t n, uint64_t x, int *count, int *partner);
    // For each term t in [0, n): where masks[t] & x has more bits than
    // count[t], count[t] takes that count and partner[t] the given term.
    void (*raise)(const uint64_t *masks, size_t n, uint64_t x, int *count, int *partner, int term);
    // The first index of the highest of count[0, n), n > 0.
    size_t (*first_highest)(const int *count, size_t n);
    // exact[t] = 0 wherever partner[t] is a or b, t in [0, n).
    void (*forget)(const int *partner, int *exact, size_t n, int a, int b);
};

// The kernels this machine runs best, chosen once.
const PairCounts &pair_counts();

// The portable kernels, for tests that compare the others with them.
const PairCounts &portable_pair_counts();

// Every set this machine runs, named, the portable first and the best last.
std::vector<std::pair<const char *, PairCounts>> machines_pair_counts();

}  // namespace cpu_engine
}  // namespace vaskel
