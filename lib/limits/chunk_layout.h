// How a device of `size` bytes falls into the chunks the engines stream, and
// the chunk-major staging through which the encoders take their data and
// return their coding: chunk c of device i at (c * devices + i) * chunk, so
// that one chunk of all devices is one contiguous copy. The encoder tool,
// the tests and the bench stage with these, as the engines read.
#pragma once

#include <cstddef>

namespace vaskel {

struct ChunkGeometry {
    int stripe;  // w * packetsize
    int chunk;   // stripe * 4096
    int count;   // chunks of a device, the short last one included
    int tail;    // valid bytes of the short last chunk, 0 when there is none

    int work_size(int h) const { return (h == count - 1 && tail != 0) ? tail : chunk; }
};

// For a geometry that can_encode or can_decode lets through.
ChunkGeometry chunk_geometry(int w, int packetsize, int size);

// Bytes of a chunk-major staging buffer of `devices` devices.
size_t staging_bytes(const ChunkGeometry &g, int devices);

// Copies the valid bytes of every chunk of the devices into the staging
// buffer, and back; the bytes of a short last chunk past its end are left
// as they are.
void stage_chunk_major(const ChunkGeometry &g, int devices, const char *const *device_ptrs, char *staging);
void unstage_chunk_major(const ChunkGeometry &g, int devices, const char *staging, char *const *device_ptrs);

}  // namespace vaskel
