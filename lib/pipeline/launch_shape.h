// How many blocks a kernel launch has and the dynamic shared memory each
// takes: what an engine hands the pipelines beside its kernels.
#pragma once

#include <cstddef>

#include "chunk_layout.h"
#include "engine_limits.h"

namespace vaskel {

struct LaunchShape {
    unsigned blocks;      // of kThreadsPerBlock threads
    size_t shared_bytes;  // dynamic shared memory per block
};

// One thread per 8-byte word of one device's chunk: the encoders' grid, and
// that of the sm and sssm decoders.
inline unsigned word_blocks(const ChunkGeometry &g)
{
    return static_cast<unsigned>((g.chunk / 8 + kThreadsPerBlock - 1) / kThreadsPerBlock);
}

// The staged engines: one thread a word, and a tile of shared memory per
// source device.
inline LaunchShape staged_launch(const ChunkGeometry &g, int k)
{
    return LaunchShape{word_blocks(g), size_t(k) * kStagedBlockBytes};
}

}  // namespace vaskel
