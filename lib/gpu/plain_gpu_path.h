// The GPU half of vaskel_encode and vaskel_decode: a call split into calls
// of a GPU engine that fit its 32-bit sizes, with the chunk-major staging of
// the encoders done inside. They run on the device chosen for the process
// (the CPU device emulates them in the tests). The parameters are checked
// already, by the CPU engine's plan of the same call.
#pragma once

#include <cstdint>

#include "engine_limits.h"

namespace vaskel {

// Whether the process runs on a GPU, rather than on the CPU device.
bool on_gpu();

// call_bytes: bytes of each device one engine call takes (a whole number of
// chunks), or 0 for the most that fit. Status of vaskel.h.
int staged_gpu_encode(Engine engine, int k, int m, int w, const int *bitmatrix, char **data_ptrs,
                      char **coding_ptrs, int64_t size, int packetsize, int64_t call_bytes);
int split_gpu_decode(Engine engine, int k, int m, int w, const int *bitmatrix, const int *erasures, char **data_ptrs,
                     char **coding_ptrs, int64_t size, int packetsize, int64_t call_bytes);

}  // namespace vaskel
