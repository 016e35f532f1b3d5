// Compiled with -mavx2: run only where the machine reports AVX2.
#include "interpreter_body.h"
#include "vector_paths.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace vaskel {
namespace cpu_engine {
namespace {

#if defined(__AVX2__)

struct Avx2 {
    using T = __m256i;
    static constexpr size_t bytes = 32;
    static T load(const char *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
    static void store(char *p, T v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
    static void stream(char *p, T v) { _mm256_stream_si256(reinterpret_cast<__m256i *>(p), v); }
    static void fence() { _mm_sfence(); }
    static T x2(T a, T b) { return _mm256_xor_si256(a, b); }
    static T x3(T a, T b, T c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }
};

#else
// A build for another architecture: chosen_isa never picks this path.
using Avx2 = Word;
#endif

}  // namespace

void run_ops_avx2(const Op *ops, size_t count, const int32_t *operands, char *const *rows, size_t len,
                  size_t streamed_from)
{
    run_ops_with<Avx2>(ops, count, operands, rows, len, streamed_from);
}

void run_batch_avx2(const Op *ops, size_t count, const int32_t *operands, char *const *rows, size_t len, size_t stride)
{
    run_batch_with<Avx2>(ops, count, operands, rows, len, stride);
}

}  // namespace cpu_engine
}  // namespace vaskel
