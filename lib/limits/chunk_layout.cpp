/*
 * Cuts a device into chunks and copies them between per-device buffers and one staging buffer,
 * chunk by chunk and, within a chunk, device by device. Both copies take count and tail on trust,
 * so the geometry must be the one made for the buffers' size.
 */
#include "chunk_layout.h"

#include <cstring>

#include "engine_limits.h"

namespace vaskel {

ChunkGeometry chunk_geometry(int w, int packetsize, int size)
{
    ChunkGeometry g;
    g.stripe = w * packetsize;
    g.chunk = int(chunk_bytes(w, packetsize));
    // Rounds up without adding to size, which could overflow an int: size 40000 with chunk 32768
    // gives 1 + 1 chunks, tail 7232.
    g.count = size / g.chunk + (size % g.chunk != 0 ? 1 : 0);
    g.tail = size % g.chunk;
    return g;
}

size_t staging_bytes(const ChunkGeometry &g, int devices) { return size_t(devices) * g.chunk * g.count; }

void stage_chunk_major(const ChunkGeometry &g, int devices, const char *const *device_ptrs, char *staging)
{
    for (int h = 0; h < g.count; ++h)
        for (int i = 0; i < devices; ++i)
            std::memcpy(staging + (size_t(h) * devices + i) * g.chunk, device_ptrs[i] + size_t(h) * g.chunk,
                        size_t(g.work_size(h)));
}

void unstage_chunk_major(const ChunkGeometry &g, int devices, const char *staging, char *const *device_ptrs)
{
    for (int h = 0; h < g.count; ++h)
        for (int i = 0; i < devices; ++i)
            std::memcpy(device_ptrs[i] + size_t(h) * g.chunk, staging + (size_t(h) * devices + i) * g.chunk,
                        size_t(g.work_size(h)));
}

}  // namespace vaskel
