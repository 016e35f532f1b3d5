// Run-time choice of the vector path, so that one binary serves every x86-64.
#include <atomic>

#include "kernels.h"

namespace vaskel {
namespace cpu_engine {

namespace {

Isa machine_isa()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // Widest first: a machine with AVX-512F reports AVX2 too, so the other order would never reach
    // avx512.
    if (__builtin_cpu_supports("avx512f")) return Isa::avx512;
    if (__builtin_cpu_supports("avx2")) return Isa::avx2;
#endif
    return Isa::portable;
}

std::atomic<int> widest_allowed{int(Isa::avx512)};

}  // namespace

Isa chosen_isa()
{
    // Probed once, on the first call; the limit is read afresh each time.
    static const Isa machine = machine_isa();
    int allowed = widest_allowed.load(std::memory_order_relaxed);
    // The narrower of the two, which needs Isa's values to rise with width: a limit of avx512 on
    // an AVX2 machine still gives avx2.
    return int(machine) < allowed ? machine : Isa(allowed);
}

// Replaces any earlier limit, and returns the path now in force, which may be narrower than
// `widest`.
Isa limit_isa(Isa widest)
{
    widest_allowed.store(int(widest), std::memory_order_relaxed);
    return chosen_isa();
}

// Does not check the machine: pass what chosen_isa returns.
RunOps kernel(Isa isa)
{
    switch (isa) {
    case Isa::avx512: return run_ops_avx512;
    case Isa::avx2: return run_ops_avx2;
    case Isa::portable: break;
    }
    return run_ops_portable;
}

RunBatch batch_kernel(Isa isa)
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
    // Reached for portable and for any value without a case, as in the two kernel lookups.
    return "portable";
}

}  // namespace cpu_engine
}  // namespace vaskel
