// A fault hook for tests: VASKEL_FAULT_WRITE=N.W makes write W (from 1) of
// output N (from 0, in the order of AtomicOutputs::create()) fail as on a
// full disk; N.W:kill instead ends the process there with SIGKILL, as a
// user's kill -9 would. Outputs of one run may be written on several
// threads, so the place is named per output, not by a count of all writes.
#pragma once

#include <cstdint>

namespace vaskel_tool {

constexpr char kFaultWriteVariable[] = "VASKEL_FAULT_WRITE";

// errno as write `write` (from 1) of output n would set it if it were the
// one asked to fail, or 0; kills the process there when asked to.
int injected_fault(int n, int64_t write);

}  // namespace vaskel_tool
