// How the run lays the devices out: bytes per device and the chunks the
// engine streams, refused when the library would refuse them.
#pragma once

#include <cstdint>

#include "chunk_layout.h"

struct Parameters;

// Refuses, with the library's reason, what the coding parameters alone make
// too large for it: packetsize, the chunk, one chunk of all data or coding
// devices, and the bitmatrix. p.packetsize is not set yet.
void check_coding_byte_counts(const Parameters &p, int64_t packetsize);

struct Layout {
    int k, m;
    int64_t size_per_split;        // bytes of every device
    vaskel::ChunkGeometry chunks;  // of every device, staged chunk-major
};

// The layout for data_size input bytes, refusing what the library would
// refuse before anything is allocated.
Layout plan_layout(const Parameters &p, int64_t data_size);
