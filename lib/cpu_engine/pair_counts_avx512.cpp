// Compiled with -mavx512f -mavx512vpopcntdq: chosen only where the machine
// reports both. Eight terms a step; each lane keeps the first of its highest
// counts, and the lanes' lowest index among the highest is the first overall.
#include "pair_counts.h"

#include <algorithm>
#include <climits>

#if defined(__AVX512F__) && defined(__AVX512VPOPCNTDQ__)
// GCC 12's own intrinsics start some results from an undefined vector.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

namespace vaskel {
namespace cpu_engine {

#if defined(__AVX512F__) && defined(__AVX512VPOPCNTDQ__)

namespace {

// One step of eight terms into a lane set: true when a term shares every
// bit of x (its index in *partner).
__attribute__((always_inline)) inline bool step(const uint64_t *masks, size_t n, size_t t, __m512i with, __m512i all,
                                                bool any, __m512i &most, __m512i &first, int *partner)
{
    const __mmask8 live = n - t >= 8 ? __mmask8(0xff) : __mmask8((1u << (n - t)) - 1);
    const __m512i c = _mm512_popcnt_epi64(_mm512_and_si512(_mm512_maskz_loadu_epi64(live, masks + t), with));
    if (const __mmask8 full = _mm512_mask_cmpeq_epi64_mask(live, c, all); full != 0 && any) {
        *partner = int(t) + __builtin_ctz(full);
        return true;
    }
    const __mmask8 higher = _mm512_cmpgt_epi64_mask(c, most);
    most = _mm512_mask_mov_epi64(most, higher, c);
    first = _mm512_mask_mov_epi64(first, higher, _mm512_add_epi64(_mm512_set1_epi64(int64_t(t)),
                                                                   _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7)));
    return false;
}

void most_shared_avx512(const uint64_t *masks, size_t n, uint64_t x, int *count, int *partner)
{
    const __m512i with = _mm512_set1_epi64(int64_t(x));
    // No count is above x's own bits: the first term that shares them all
    // is the answer.
    const __m512i all = _mm512_set1_epi64(__builtin_popcountll(x));
    // Two lane sets, even and odd steps, so that no step waits for the one
    // before it.
    __m512i most[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
    __m512i first[2] = {_mm512_set1_epi64(-1), _mm512_set1_epi64(-1)};
    size_t t = 0;
    for (; t + 8 < n; t += 16) {
        if (step(masks, n, t, with, all, x != 0, most[0], first[0], partner) ||
            step(masks, n, t + 8, with, all, x != 0, most[1], first[1], partner)) {
            *count = __builtin_popcountll(x);
            return;
        }
    }
    if (t < n && step(masks, n, t, with, all, x != 0, most[0], first[0], partner)) {
        *count = __builtin_popcountll(x);
        return;
    }
    const int64_t top = std::max(_mm512_reduce_max_epi64(most[0]), _mm512_reduce_max_epi64(most[1]));
    if (top == 0) {
        *count = 0;
        *partner = -1;
        return;
    }
    const __m512i at_top = _mm512_set1_epi64(top);
    const __m512i none = _mm512_set1_epi64(INT64_MAX);
    const __m512i firsts = _mm512_min_epi64(_mm512_mask_mov_epi64(none, _mm512_cmpeq_epi64_mask(most[0], at_top), first[0]),
                                            _mm512_mask_mov_epi64(none, _mm512_cmpeq_epi64_mask(most[1], at_top), first[1]));
    *count = int(top);
    *partner = int(_mm512_reduce_min_epi64(firsts));
}

void raise_avx512(const uint64_t *masks, size_t n, uint64_t x, int *count, int *partner, int term)
{
    const __m512i with = _mm512_set1_epi64(int64_t(x));
    const __m256i by = _mm256_set1_epi32(term);
    for (size_t t = 0; t < n; t += 8) {
        const __mmask8 live = n - t >= 8 ? __mmask8(0xff) : __mmask8((1u << (n - t)) - 1);
        const __m512i m = _mm512_maskz_loadu_epi64(live, masks + t);
        const __m256i c = _mm512_cvtepi64_epi32(_mm512_popcnt_epi64(_mm512_and_si512(m, with)));
        const __m256i had = _mm256_mask_loadu_epi32(_mm256_setzero_si256(), live, count + t);
        const __mmask8 higher = _mm256_cmpgt_epi32_mask(c, had) & live;
        _mm256_mask_storeu_epi32(count + t, higher, c);
        _mm256_mask_storeu_epi32(partner + t, higher, by);
    }
}

size_t first_highest_avx512(const int *count, size_t n)
{
    __m512i most = _mm512_set1_epi32(INT32_MIN);
    for (size_t t = 0; t < n; t += 16) {
        const __mmask16 live = n - t >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - t)) - 1);
        most = _mm512_mask_max_epi32(most, live, most, _mm512_maskz_loadu_epi32(live, count + t));
    }
    const __m512i top = _mm512_set1_epi32(_mm512_reduce_max_epi32(most));
    for (size_t t = 0;; t += 16) {
        const __mmask16 live = n - t >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - t)) - 1);
        const __mmask16 at = _mm512_mask_cmpeq_epi32_mask(live, _mm512_maskz_loadu_epi32(live, count + t), top);
        if (at != 0) return t + size_t(__builtin_ctz(at));
    }
}

void forget_avx512(const int *partner, int *exact, size_t n, int a, int b)
{
    const __m512i x = _mm512_set1_epi32(a), y = _mm512_set1_epi32(b);
    for (size_t t = 0; t < n; t += 16) {
        const __mmask16 live = n - t >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - t)) - 1);
        const __m512i p = _mm512_maskz_loadu_epi32(live, partner + t);
        const __mmask16 gone = (_mm512_cmpeq_epi32_mask(p, x) | _mm512_cmpeq_epi32_mask(p, y)) & live;
        _mm512_mask_storeu_epi32(exact + t, gone, _mm512_setzero_si512());
    }
}

}  // namespace

bool avx512_pair_counts(PairCounts *kernels)
{
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512vpopcntdq") ||
        !__builtin_cpu_supports("avx512vl"))
        return false;
    *kernels = PairCounts{most_shared_avx512, raise_avx512, first_highest_avx512, forget_avx512};
    return true;
}

#else

bool avx512_pair_counts(PairCounts *) { return false; }

#endif

}  // namespace cpu_engine
}  // namespace vaskel
