// The one body of every vector path of the interpreter, included by each
// path's translation unit with its own vector type. Everything here has
// internal linkage: the units are compiled with different instruction sets,
// and the linker must never merge one unit's copy into another's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "vector_paths.h"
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
    static void stream(char *p, T v) { store(p, v); }
    static void fence() {}
    static T x2(T a, T b) { return a ^ b; }
    static T x3(T a, T b, T c) { return a ^ b ^ c; }
};

// One fused XOR of an op's n operands over the `V::bytes * U` bytes at
// offset i: the sum stays in registers, and is stored once. N, when not 0, is
// n known at compile time: the loop over the operands then unrolls, with no
// branch on the count left to mispredict from one op to the next.
template <class V, int U, int N = 0, bool Stream = false>
inline void fused_xor(char *dst, const int32_t *src, int n, char *const *rows, size_t i)
{
    if (N > 0) n = N;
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
    for (int u = 0; u < U; ++u) {
        if (Stream)
            V::stream(dst + i + u * V::bytes, a[u]);
        else
            V::store(dst + i + u * V::bytes, a[u]);
    }
}

// One op of n operands (N as above) over `len` bytes of its rows.
template <class V, int N>
void run_op(char *dst, const int32_t *src, int n, char *const *rows, size_t len, bool stream)
{
    constexpr size_t wide = V::bytes * 8, step = V::bytes * 4;
    size_t i = 0;
    // Stores that go around the caches, for outputs no op reads back,
    // where the packet lies on whole vectors.
    if (stream && (reinterpret_cast<uintptr_t>(dst) | len) % wide == 0) {
        for (; i < len; i += wide) fused_xor<V, 8, N, true>(dst, src, n, rows, i);
        return;
    }
    for (; i + wide <= len; i += wide) fused_xor<V, 8, N>(dst, src, n, rows, i);
    for (; i + step <= len; i += step) fused_xor<V, 4, N>(dst, src, n, rows, i);
    for (; i + V::bytes <= len; i += V::bytes) fused_xor<V, 1, N>(dst, src, n, rows, i);
    for (; i < len; i += Word::bytes) fused_xor<Word, 1, N>(dst, src, n, rows, i);
}

// Ops of up to kUnrolled operands run the body made for their count.
constexpr int kUnrolled = 16;
using OpBody = void (*)(char *, const int32_t *, int, char *const *, size_t, bool);

template <class V, int... N>
constexpr std::array<OpBody, sizeof...(N)> op_bodies(std::integer_sequence<int, N...>)
{
    return {&run_op<V, N>...};
}

template <class V>
inline void run_ops_with(const Op *ops, size_t count, const int32_t *operands, char *const *rows, size_t len,
                         size_t streamed_from)
{
    static constexpr auto bodies = op_bodies<V>(std::make_integer_sequence<int, kUnrolled + 1>());
    bool streamed = false;
    for (size_t o = 0; o < count; ++o) {
        const Op op = ops[o];
        char *dst = rows[op.dst];
        if (op.count == 0) {
            std::memset(dst, 0, len);
            continue;
        }
        const bool stream = size_t(op.dst) >= streamed_from;
        streamed |= stream;
        bodies[op.count <= kUnrolled ? op.count : 0](dst, operands + op.first, op.count, rows, len, stream);
    }
    if (streamed) V::fence();
}

// Small packets: one op over kBatchStripes stripes at once, each row's
// packet of stripe b at `stride * b` bytes past its first, so that every
// operand's address is read once for kBatchStripes loads.
template <class V>
inline void fused_xor_batch(char *dst, const int32_t *src, int n, char *const *rows, size_t i, size_t stride)
{
    typename V::T a[kBatchStripes];
    const char *p = rows[src[0]] + i;
    for (int b = 0; b < kBatchStripes; ++b) a[b] = V::load(p + b * stride);
    for (int j = 1; j < n; ++j) {
        const char *q = rows[src[j]] + i;
        for (int b = 0; b < kBatchStripes; ++b) a[b] = V::x2(a[b], V::load(q + b * stride));
    }
    for (int b = 0; b < kBatchStripes; ++b) V::store(dst + i + b * stride, a[b]);
}

template <class V>
inline void run_batch_with(const Op *ops, size_t count, const int32_t *operands, char *const *rows, size_t len,
                           size_t stride)
{
    for (size_t o = 0; o < count; ++o) {
        const Op op = ops[o];
        char *dst = rows[op.dst];
        const int32_t *src = operands + op.first;
        if (op.count == 0) {
            for (int b = 0; b < kBatchStripes; ++b) std::memset(dst + b * stride, 0, len);
            continue;
        }
        size_t i = 0;
        for (; i + V::bytes <= len; i += V::bytes) fused_xor_batch<V>(dst, src, op.count, rows, i, stride);
        for (; i < len; i += Word::bytes) fused_xor_batch<Word>(dst, src, op.count, rows, i, stride);
    }
}

}  // namespace
}  // namespace cpu_engine
}  // namespace vaskel
