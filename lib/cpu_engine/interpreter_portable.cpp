// The path every x86-64 (and any other) machine runs: 8-byte words.
#include "interpreter_body.h"
#include "vector_paths.h"

namespace vaskel {
namespace cpu_engine {

void run_ops_portable(const Op *ops, size_t count, const int32_t *operands, char *const *rows, size_t len,
                      size_t streamed_from)
{
    run_ops_with<Word>(ops, count, operands, rows, len, streamed_from);
}

void run_batch_portable(const Op *ops, size_t count, const int32_t *operands, char *const *rows, size_t len, size_t stride)
{
    run_batch_with<Word>(ops, count, operands, rows, len, stride);
}

}  // namespace cpu_engine
}  // namespace vaskel
