// Parity updates: a write to one data device changes every coding device by
// the coding of the write's XOR delta alone, so that a small write reads and
// writes the coding bytes it touches, not the other k - 1 data devices.
//
// An update plan is an encode plan of 1 + m sources (the delta, then the m
// coding devices as they are) into the m coding devices, whose bitmatrix is
// the data device's m*w by w columns beside an identity: each coding packet
// becomes its old bytes XOR the delta's contribution. The coding devices are
// sources and outputs at once; every op of both the interpreter and the
// generated code loads its operands of a window before it stores that
// window, and a coding packet is read by its own row alone, so running in
// place gives the bytes of a re-encode.
#pragma once

#include <cstdint>

#include "plan.h"

namespace vaskel {
namespace cpu_engine {

// The bitmatrix of the update plan of data device `device` (0..k-1):
// m*w rows of (1 + m)*w ints. Requires a checked geometry.
std::vector<int> update_bitmatrix(int k, int m, int w, const int *bitmatrix, int device);

// Status; *plan set on success only. VASKEL_ERR_PARAMETER for a device
// outside 0..k-1 (after the geometry). `cached`: through the cache of
// recent plans.
int make_update_plan(PlanPtr *plan, int k, int m, int w, const int *bitmatrix, int device, int packetsize,
                     bool cached);

// Applies the delta of bytes [offset, offset + length) of the plan's data
// device to the m coding devices of size bytes each. Partial stripes at
// either end are coded from a stripe of zeros holding the delta's bytes, so
// any offset and length serve. Refuses (nothing written) a NULL delta (when
// length > 0) or coding buffer, a size that is no whole number of stripes
// and a range outside the device (VASKEL_ERR_SIZE).
int run_update(const Plan &plan, const char *delta, char **coding_ptrs, int64_t size, int64_t offset, int64_t length,
               int threads = 0);

}  // namespace cpu_engine
}  // namespace vaskel
