// The pair search's inner loops over terms whose row masks fit one word: how
// many rows each term shares with a mask. Portable, and AVX-512 where the
// machine counts bits in vectors; both give the same answers.
#pragma once

#include <cstddef>
#include <cstdint>

// A function built in several bodies, the machine's best chosen when the
// library loads. Not under ThreadSanitizer, which instruments the chooser
// that the loader runs before the sanitizer is up: every program linking
// libvaskel then dies at load. There the portable body serves alone.
#if defined(__SANITIZE_THREAD__)
#define VASKEL_TARGET_CLONES(...)
#else
#define VASKEL_TARGET_CLONES(...) __attribute__((target_clones(__VA_ARGS__)))
#endif

namespace vaskel {
namespace cpu_engine {

struct PairCounts {
    // The first term t in [0, n) whose masks[t] & x has the most bits, and
    // that count; -1 and 0 when no term shares a bit with x.
    void (*most_shared)(const uint64_t *masks, size_t n, uint64_t x, int *count, int *partner);
    // For each term t in [0, n): where masks[t] & x has more bits than
    // count[t], count[t] takes that count and partner[t] the given term.
    void (*raise)(const uint64_t *masks, size_t n, uint64_t x, int *count, int *partner, int term);
};

// The kernels this machine runs best, chosen once.
const PairCounts &pair_counts();

// The portable kernels, for tests that compare the two.
const PairCounts &portable_pair_counts();

}  // namespace cpu_engine
}  // namespace vaskel
