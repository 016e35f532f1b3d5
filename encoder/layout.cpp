#include "layout.h"

#include <cinttypes>
#include <cstring>

#include "arguments.h"
#include "coding_files.h"
#include "fail.h"

namespace {

constexpr int kStripesPerChunk = 4096;

// Refuses, naming what would have been too large, when bytes reach the
// library's limit.
void below_byte_limit(const char *what, int64_t bytes)
{
    if (bytes >= vaskel_tool::kByteLimit)
        vaskel_tool::fail("Unable to encode: %s would be %" PRId64 " bytes; byte counts must stay below 2^31", what,
                          bytes);
}

}  // namespace

void check_coding_byte_counts(int k, int m, int w, int64_t packetsize)
{
    // In this order each product is formed only once its factors are known
    // to be small, so none of them overflows 64 bits.
    below_byte_limit("packetsize", packetsize);
    const int64_t stripe = w * packetsize;
    below_byte_limit("a stripe (w * packetsize)", stripe);
    const int64_t chunk = stripe * kStripesPerChunk;
    below_byte_limit("a chunk (w * packetsize * 4096)", chunk);
    below_byte_limit("k * chunk", k * chunk);
    below_byte_limit("m * chunk", m * chunk);
    below_byte_limit("the bitmatrix (m*w by k*w ints)", int64_t(m) * w * k * w * int64_t(sizeof(int)));
}

int Layout::valid_length(int c) const
{
    if (c < chunks - 1) return chunk;
    const int tail = static_cast<int>(size_per_split % chunk);
    return tail != 0 ? tail : chunk;
}

Layout plan_layout(const Parameters &p, int64_t data_size)
{
    below_byte_limit("the data size", data_size);
    Layout layout;
    layout.k = p.k;
    layout.m = p.m;
    // As paddingZeroAndSplitData pads: size / k rounded up, then to whole
    // stripes. A given size_per_split is already a whole number of stripes.
    const int stripe = p.w * p.packetsize;
    layout.size_per_split = p.size_per_split >= 0
                                ? p.size_per_split
                                : roundUpToNearest(roundUpToNearest(data_size, p.k) / p.k, stripe);
    below_byte_limit("the data devices (k * size_per_split)", p.k * layout.size_per_split);
    below_byte_limit("the coding devices (m * size_per_split)", p.m * layout.size_per_split);
    layout.chunk = stripe * kStripesPerChunk;
    layout.chunks = static_cast<int>(layout.size_per_split / layout.chunk +
                                     (layout.size_per_split % layout.chunk != 0 ? 1 : 0));
    below_byte_limit("the data staging buffer (k * chunk * chunks)", layout.data_staging_bytes());
    below_byte_limit("the coding staging buffer (m * chunk * chunks)", layout.coding_staging_bytes());
    return layout;
}

void stage(const Layout &layout, char *const *data_devices, char *staging)
{
    for (int c = 0; c < layout.chunks; ++c)
        for (int i = 0; i < layout.k; ++i)
            std::memcpy(staging + (size_t(c) * layout.k + i) * layout.chunk, data_devices[i] + size_t(c) * layout.chunk,
                        size_t(layout.valid_length(c)));
}

void unstage(const Layout &layout, const char *staging, char *const *coding_devices)
{
    for (int c = 0; c < layout.chunks; ++c)
        for (int i = 0; i < layout.m; ++i)
            std::memcpy(coding_devices[i] + size_t(c) * layout.chunk,
                        staging + (size_t(c) * layout.m + i) * layout.chunk, size_t(layout.valid_length(c)));
}
