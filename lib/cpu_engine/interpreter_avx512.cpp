// Compiled with -mavx512f: run only where the machine reports AVX-512F. Its
// three-input XOR (vpternlogq, truth table 0x96) takes two operands a step.
#include "interpreter_body.h"
#include "vector_paths.h"

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace vaskel {
namespace cpu_engine {
namespace {

#if defined(__AVX512F__)

struct Avx512 {
    using T = __m512i;
    static constexpr size_t bytes = 64;
    static T load(const char *p) { return _mm512_loadu_si512(p); }
    static void store(char *p, T v) { _mm512_storeu_si512(p, v); }
    static void stream(char *p, T v) { _mm512_stream_si512(reinterpret_cast<__m512i *>(p), v); }
    static void fence() { _mm_sfence(); }
    static T x2(T a, T b) { return _mm512_xor_si512(a, b); }
    static T x3(T a, T b, T c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }
};

#else
// A build for another architecture: chosen_isa never picks this path.
using Avx512 = Word;
#endif

}  // namespace

void run_ops_avx512(const Op *ops, size_t count, const int32_t *operands, char *const *rows, size_t len,
                  size_t streamed_from)
{
    run_ops_with<Avx512>(ops, count, operands, rows, len, streamed_from);
}

void run_batch_avx512(const Op *ops, size_t count, const int32_t *operands, char *const *rows, size_t len, size_t stride)
{
    run_batch_with<Avx512>(ops, count, operands, rows, len, stride);
}

}  // namespace cpu_engine
}  // namespace vaskel
