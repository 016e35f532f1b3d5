// The vector paths of the CPU engine's interpreter (the op runners), one
// translation unit each, compiled with its own instruction-set flags, and the
// run-time choice between them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "program.h"

namespace vaskel {
namespace cpu_engine {

// Runs ops in order over `len` bytes (a multiple of 8) of each row; rows[i]
// points at row i's bytes. Ops writing rows from `streamed_from` on may store
// around the caches (outputs of a run too big to stay in them).
using RunOps = void (*)(const Op *ops, size_t count, const int32_t *operands, char *const *rows, size_t len,
                        size_t streamed_from);

// The same over kBatchStripes consecutive stripes (each row's packet of stripe b at
// `stride * b` bytes past its first), for packets too small to amortise an op
// alone.
using RunBatch = void (*)(const Op *ops, size_t count, const int32_t *operands, char *const *rows, size_t len,
                          size_t stride);
constexpr int kBatchStripes = 8;

enum class Isa { portable = 0, avx2 = 1, avx512 = 2 };

void run_ops_portable(const Op *, size_t, const int32_t *, char *const *, size_t, size_t);
void run_ops_avx2(const Op *, size_t, const int32_t *, char *const *, size_t, size_t);
void run_ops_avx512(const Op *, size_t, const int32_t *, char *const *, size_t, size_t);

void run_batch_portable(const Op *, size_t, const int32_t *, char *const *, size_t, size_t);
void run_batch_avx2(const Op *, size_t, const int32_t *, char *const *, size_t, size_t);
void run_batch_avx512(const Op *, size_t, const int32_t *, char *const *, size_t, size_t);

// Whether a path's ops give the portable path's bytes on one small program
// (both interpreters, streaming stores included). Checked once, for the paths
// chosen_isa would pick.
bool same_bytes_as_portable(RunOps run_ops, RunBatch run_batch);

// The widest path this machine runs and that passes same_bytes_as_portable,
// at most `limit_isa`'s limit.
Isa chosen_isa();
RunOps interpreter(Isa isa);
RunBatch batch_interpreter(Isa isa);
const char *isa_name(Isa isa);

// Caps the path for the whole process (tests and benchmarks force the
// narrower ones with it); returns the path now chosen.
Isa limit_isa(Isa widest);

}  // namespace cpu_engine
}  // namespace vaskel
