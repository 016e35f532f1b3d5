// The process-wide GPU context (its streams, slot buffers and the engines'
// module-level handles) serves one call at a time. Every entry point that
// uses it, and init and cleanup, which replace it, hold this lock for the
// whole call, so each call waits for the one before it and a cleanup waits
// for the calls in flight. Calls that never touch the context (the host
// helpers, the CPU engine) must not take it: they stay re-entrant.
#pragma once

#include <mutex>

namespace vaskel {

std::unique_lock<std::mutex> lock_gpu_context();

}  // namespace vaskel
