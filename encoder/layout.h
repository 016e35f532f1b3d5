// How the run lays the devices out: bytes per device, the chunks the engine
// streams, the chunk-major staging buffers, and the limits they must keep.
#pragma once

#include <cstdint>

struct Parameters;

// Refuses, with the library's reason, what the coding parameters alone make
// too large for it: packetsize, the chunk, one chunk of all data or coding
// devices, and the bitmatrix. p.packetsize is not set yet.
void check_coding_byte_counts(const Parameters &p, int64_t packetsize);

struct Layout {
    int k, m;
    int64_t size_per_split;  // bytes of every device
    int chunk;               // w * packetsize * 4096 bytes of one device
    int chunks;              // chunks of a device, a short last one included

    int valid_length(int c) const;  // device bytes in chunk c
    int64_t data_staging_bytes() const { return int64_t(k) * chunk * chunks; }
    int64_t coding_staging_bytes() const { return int64_t(m) * chunk * chunks; }
};

// The layout for data_size input bytes, refusing what the library would
// refuse before anything is allocated.
Layout plan_layout(const Parameters &p, int64_t data_size);

// Chunk c of data device i goes to region (c*k + i) * chunk of the staging
// buffer, so that one chunk of all devices is one contiguous copy.
void stage(const Layout &layout, char *const *data_devices, char *staging);

// Region (c*m + i) * chunk of the coding staging buffer back to chunk c of
// coding device i.
void unstage(const Layout &layout, const char *staging, char *const *coding_devices);
