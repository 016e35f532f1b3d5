// Run-time choice of the vector path, so that one binary serves every x86-64.
#include <atomic>
#include <cstdint>
#include <vector>

#include "vector_paths.h"

namespace vaskel {
namespace cpu_engine {

namespace {

bool machine_runs(Isa isa)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    switch (isa) {
    case Isa::avx512: return __builtin_cpu_supports("avx512f");
    case Isa::avx2: return __builtin_cpu_supports("avx2");
    case Isa::portable: break;
    }
#endif
    return isa == Isa::portable;
}

// The widest path the machine runs that also gives the portable path's bytes
// (the path every test checks against Jerasure), so that a path no test has
// run on this kind of machine cannot code wrong bytes unnoticed.
Isa machine_isa()
{
    for (Isa isa : {Isa::avx512, Isa::avx2})
        if (machine_runs(isa) && same_bytes_as_portable(interpreter(isa), batch_interpreter(isa))) return isa;
    return Isa::portable;
}

std::atomic<int> widest_allowed{int(Isa::avx512)};

}  // namespace

bool same_bytes_as_portable(RunOps run_ops, RunBatch run_batch)
{
    // A matrix with sums shared by several rows, so that the program has
    // temporaries and fused ops of many operand counts.
    constexpr int sources = 24, outputs = 12;
    std::vector<uint8_t> matrix(size_t(sources) * outputs);
    uint32_t state = 0x9e3779b9u;
    auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    for (uint8_t &bit : matrix) bit = (next() >> 29) < 5;
    const Program program = make_program(matrix, outputs, sources, true);

    // Every row kBatchStripes packets of 512 bytes, 64-byte aligned so that the
    // outputs take the streaming stores too.
    constexpr size_t len = 512, stride = len, row_bytes = len * kBatchStripes;
    const size_t rows = size_t(program.rows()), bytes = rows * row_bytes;
    auto run = [&](RunOps ops, RunBatch batch) {
        std::vector<char> storage(bytes + 64);
        char *block = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64);
        std::vector<char *> row(rows);
        state = 12345;
        for (size_t i = 0; i < bytes; ++i) block[i] = char(next() >> 24);
        for (size_t r = 0; r < rows; ++r) row[r] = block + r * row_bytes;
        ops(program.ops.data(), program.ops.size(), program.operands.data(), row.data(), len,
            size_t(program.sources + program.temps));
        // Packets of 64 bytes, kBatchStripes of them a stride apart.
        for (size_t r = 0; r < rows; ++r) row[r] += 64;
        batch(program.ops.data(), program.ops.size(), program.operands.data(), row.data(), 64, stride);
        return std::vector<char>(block, block + bytes);
    };
    return run(run_ops, run_batch) == run(run_ops_portable, run_batch_portable);
}

Isa chosen_isa()
{
    static const Isa machine = machine_isa();
    int allowed = widest_allowed.load(std::memory_order_relaxed);
    return int(machine) < allowed ? machine : Isa(allowed);
}

Isa limit_isa(Isa widest)
{
    widest_allowed.store(int(widest), std::memory_order_relaxed);
    return chosen_isa();
}

RunOps interpreter(Isa isa)
{
    switch (isa) {
    case Isa::avx512: return run_ops_avx512;
    case Isa::avx2: return run_ops_avx2;
    case Isa::portable: break;
    }
    return run_ops_portable;
}

RunBatch batch_interpreter(Isa isa)
{
    switch (isa) {
    case Isa::avx512: return run_batch_avx512;
    case Isa::avx2: return run_batch_avx2;
    case Isa::portable: break;
    }
    return run_batch_portable;
}

const char *isa_name(Isa isa)
{
    switch (isa) {
    case Isa::avx512: return "avx512";
    case Isa::avx2: return "avx2";
    case Isa::portable: break;
    }
    return "portable";
}

}  // namespace cpu_engine
}  // namespace vaskel
