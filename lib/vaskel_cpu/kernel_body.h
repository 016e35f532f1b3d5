// The one body of every vector path, included by each path's translation
// unit with its own vector type. Everything here has internal linkage: the
// units are compiled with different instruction sets, and the linker must
// never merge one unit's copy into another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "program.h"

namespace vaskel {
namespace cpu_engine {
namespace {

// Words of 8 bytes, the unit every packetsize is a multiple of.
struct Word {
    using T = uint64_t;
    static constexpr size_t bytes = 8;
    static T load(const char *p)
    {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static void store(char *p, T v) { std::memcpy(p, &v, sizeof v); }
    static T x2(T a, T b) { return a ^ b; }
    static T x3(T a, T b, T c) { return a ^ b ^ c; }
};

// One fused XOR of an op's operands over the `V::bytes * U` bytes at offset
// i: the sum stays in registers, and is stored once.
template <class V, int U>
inline void fused_xor(char *dst, const int32_t *src, int n, char *const *rows, size_t i)
{
    typename V::T a[U];
    const char *p = rows[src[0]] + i;
    for (int u = 0; u < U; ++u) a[u] = V::load(p + u * V::bytes);
    int j = 1;
    // Two operands a step, for the machines with a three-input XOR.
    for (; j + 1 < n; j += 2) {
        const char *q = rows[src[j]] + i;
        const char *r = rows[src[j + 1]] + i;
        for (int u = 0; u < U; ++u) a[u] = V::x3(a[u], V::load(q + u * V::bytes), V::load(r + u * V::bytes));
    }
    if (j < n) {
        const char *q = rows[src[j]] + i;
        for (int u = 0; u < U; ++u) a[u] = V::x2(a[u], V::load(q + u * V::bytes));
    }
    for (int u = 0; u < U; ++u) V::store(dst + i + u * V::bytes, a[u]);
}

template <class V>
inline void run_ops_with(const Op *ops, size_t count, const int32_t *operands, char *const *rows, size_t len)
{
    constexpr int kUnroll = 4;
    constexpr size_t step = V::bytes * kUnroll;
    for (size_t o = 0; o < count; ++o) {
        const Op op = ops[o];
        char *dst = rows[op.dst];
        const int32_t *src = operands + op.first;
        if (op.count == 0) {
            std::memset(dst, 0, len);
            continue;
        }
        size_t i = 0;
        for (; i + step <= len; i += step) fused_xor<V, kUnroll>(dst, src, op.count, rows, i);
        for (; i + V::bytes <= len; i += V::bytes) fused_xor<V, 1>(dst, src, op.count, rows, i);
        for (; i < len; i += Word::bytes) fused_xor<Word, 1>(dst, src, op.count, rows, i);
    }
}

}  // namespace
}  // namespace cpu_engine
}  // namespace vaskel
