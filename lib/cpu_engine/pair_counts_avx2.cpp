// Compiled with -mavx2: chosen only where the machine reports AVX2. Four
// terms a step, bits counted by nibble lookups; each lane keeps the first of
// its highest counts, the lanes' lowest index among the highest is the first
// of the vector part, and the scalar tail wins only with a higher count.
#include "pair_counts.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace vaskel {
namespace cpu_engine {

#if defined(__AVX2__)

namespace {

// The bits of each 64-bit lane.
__m256i popcount64(__m256i v)
{
    // The bit count of each value 0 to 15, given twice because the shuffle looks up within each
    // 128-bit half separately.
    const __m256i nibbles = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3,
                                             1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0f);
    // The shift works on 16-bit units and drags in bits of the neighbouring byte, which the mask
    // clears. A byte 0xb7 gives 3 for the 7 and 3 for the b, 6 in all.
    const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(nibbles, _mm256_and_si256(v, low)),
                                          _mm256_shuffle_epi8(nibbles, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
    // Summing absolute differences from zero adds up the eight byte counts of each 64-bit lane.
    return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

void most_shared_avx2(const uint64_t *masks, size_t n, uint64_t x, int *count, int *partner)
{
    const int all = __builtin_popcountll(x);
    const __m256i with = _mm256_set1_epi64x(int64_t(x)), full = _mm256_set1_epi64x(all);
    __m256i most = _mm256_setzero_si256(), first = _mm256_set1_epi64x(-1);
    __m256i index = _mm256_setr_epi64x(0, 1, 2, 3);
    const __m256i step = _mm256_set1_epi64x(4);
    size_t t = 0;
    for (; t + 4 <= n; t += 4) {
        const __m256i c = popcount64(
                _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(masks + t)), with));
        // With x zero every count equals `full`, and this exit would name term 0 where the answer
        // is -1.
        if (x != 0) {
            // One bit per lane, lane 0 lowest, so the lowest set bit is the earliest term. Earlier
            // steps would have returned already, which makes it the first overall.
            const int at = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(c, full)));
            if (at != 0) {
                *count = all;
                *partner = int(t) + __builtin_ctz(unsigned(at));
                return;
            }
        }
        // Strictly higher, so a lane keeps its earliest index on a tie.
        const __m256i higher = _mm256_cmpgt_epi64(c, most);
        most = _mm256_blendv_epi8(most, c, higher);
        first = _mm256_blendv_epi8(first, index, higher);
        index = _mm256_add_epi64(index, step);
    }
    alignas(32) int64_t m[4], f[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(m), most);
    _mm256_store_si256(reinterpret_cast<__m256i *>(f), first);
    int64_t top = 0, at = -1;
    // Folds the lanes, where a tie goes to the lower index. With m = 3, 5, 5, 2 and f = 4, 9, 2,
    // 7, lane 1 takes over with index 9, then lane 2 ties and wins with index 2.
    for (int lane = 0; lane < 4; ++lane)
        if (m[lane] > top || (m[lane] == top && top > 0 && f[lane] < at)) {
            top = m[lane];
            at = f[lane];
        }
    // Tail terms come after every vector term, so an equal count must not replace the one found.
    for (; t < n && top < all; ++t) {
        const int c = __builtin_popcountll(masks[t] & x);
        if (c > top) {
            top = c;
            at = int64_t(t);
        }
    }
    *count = int(top);
    *partner = top == 0 ? -1 : int(at);
}

void raise_avx2(const uint64_t *masks, size_t n, uint64_t x, int *count, int *partner, int term)
{
    const __m256i with = _mm256_set1_epi64x(int64_t(x));
    // Gathers the low halves of the four 64-bit counts into the lower 128 bits, to line up with
    // the int arrays; the upper half is dropped by the cast.
    const __m256i low_dwords = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m128i by = _mm_set1_epi32(term);
    size_t t = 0;
    for (; t + 4 <= n; t += 4) {
        const __m256i c64 = popcount64(
                _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(masks + t)), with));
        const __m128i c = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(c64, low_dwords));
        const __m128i had = _mm_loadu_si128(reinterpret_cast<const __m128i *>(count + t));
        const __m128i higher = _mm_cmpgt_epi32(c, had);
        // Both stores use the mask taken before either write, so count and partner change
        // together, and lanes that did not rise are not written.
        _mm_maskstore_epi32(count + t, higher, c);
        _mm_maskstore_epi32(partner + t, higher, by);
    }
    for (; t < n; ++t) {
        const int c = __builtin_popcountll(masks[t] & x);
        if (c > count[t]) {
            count[t] = c;
            partner[t] = term;
        }
    }
}

size_t first_highest_avx2(const int *count, size_t n)
{
    // Seeding with count[0] needs n > 0, and keeps the fold over the lanes right when n is below 8
    // and no block is loaded.
    __m256i most = _mm256_set1_epi32(count[0]);
    size_t t = 0;
    for (; t + 8 <= n; t += 8)
        most = _mm256_max_epi32(most, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(count + t)));
    alignas(32) int lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), most);
    int top = lanes[0];
    for (int lane = 1; lane < 8; ++lane) top = lanes[lane] > top ? lanes[lane] : top;
    for (; t < n; ++t) top = count[t] > top ? count[t] : top;
    const __m256i want = _mm256_set1_epi32(top);
    // A second pass finds the first index holding the maximum. If no full block has it, t stands
    // at the start of the tail and the scalar search must meet it there.
    for (t = 0; t + 8 <= n; t += 8) {
        const __m256i eq = _mm256_cmpeq_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(count + t)), want);
        if (const int at = _mm256_movemask_ps(_mm256_castsi256_ps(eq))) return t + size_t(__builtin_ctz(unsigned(at)));
    }
    while (count[t] != top) ++t;
    return t;
}

void forget_avx2(const int *partner, int *exact, size_t n, int a, int b)
{
    const __m256i x = _mm256_set1_epi32(a), y = _mm256_set1_epi32(b);
    size_t t = 0;
    for (; t + 8 <= n; t += 8) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(partner + t));
        const __m256i gone = _mm256_or_si256(_mm256_cmpeq_epi32(p, x), _mm256_cmpeq_epi32(p, y));
        // Stores zero only in the lanes whose partner matched; the compare's all-ones result sets
        // the top bit that the masked store tests.
        _mm256_maskstore_epi32(exact + t, gone, _mm256_setzero_si256());
    }
    for (; t < n; ++t)
        if (partner[t] == a || partner[t] == b) exact[t] = 0;
}

}  // namespace

bool avx2_pair_counts(PairCounts *kernels)
{
    __builtin_cpu_init();
    // On false the caller's table is left untouched.
    if (!__builtin_cpu_supports("avx2")) return false;
    *kernels = PairCounts{most_shared_avx2, raise_avx2, first_highest_avx2, forget_avx2};
    return true;
}

#else

// Built without AVX2, this reports no kernels, so the list gets no "avx2" entry.
bool avx2_pair_counts(PairCounts *) { return false; }

#endif

}  // namespace cpu_engine
}  // namespace vaskel
