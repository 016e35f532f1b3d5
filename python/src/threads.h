// Threads of the package's own parallel work (Codec.encode's spans, the
// checks of decode's fragments): as many as vaskel.set_threads allows, or
// every core the process may use, and one place that runs jobs on them.
#pragma once

#include <cstdint>
#include <functional>

namespace vaskel_python {

// What vaskel.set_threads was last given (0: every core).
void remember_thread_setting(int threads);

// Threads for a call that asks for `asked` (0: the setting), at most one per
// `grain` of the `bytes` it works on, and at least one.
int threads_for(int asked, int64_t bytes, int64_t grain);

// Runs job(0) ... job(count - 1), job 0 on the calling thread and the others
// on threads of their own (on the calling thread too where none can start).
// A job must not throw: it may run on a thread of its own.
void run_jobs(int count, const std::function<void(int)> &job);

// CRC32C of a followed by b from the CRC32Cs of each (as vaskel_tool::crc32c
// computes them) and b's length.
uint32_t crc32c_combine(uint32_t crc_a, uint32_t crc_b, int64_t length_b);

}  // namespace vaskel_python
