#include "layout.h"

#include <cstring>

#include "arguments.h"
#include "engine_limits.h"
#include "fail.h"

namespace {

// The library's own rules, so that the run never asks the encoder for what
// it would refuse.
void refuse_unless_encodable(const Parameters &p, int64_t packetsize, int64_t size_per_split)
{
    if (const auto refusal = vaskel::can_encode(vaskel::Engine::gm, {p.k, p.m, p.w, packetsize, size_per_split}))
        vaskel_tool::fail("Unable to encode: %s", refusal->reason.c_str());
}

}  // namespace

void check_coding_byte_counts(const Parameters &p, int64_t packetsize) { refuse_unless_encodable(p, packetsize, 0); }

int Layout::valid_length(int c) const
{
    if (c < chunks - 1) return chunk;
    const int tail = static_cast<int>(size_per_split % chunk);
    return tail != 0 ? tail : chunk;
}

Layout plan_layout(const Parameters &p, int64_t data_size)
{
    Layout layout;
    layout.k = p.k;
    layout.m = p.m;
    // As paddingZeroAndSplitData pads: size / k rounded up, then to whole
    // stripes. A given size_per_split is already a whole number of stripes.
    const int stripe = p.w * p.packetsize;
    layout.size_per_split = p.size_per_split >= 0
                                ? p.size_per_split
                                : roundUpToNearest(roundUpToNearest(data_size, p.k) / p.k, stripe);
    // The staging buffers hold the devices, so their limits are the devices' too.
    refuse_unless_encodable(p, p.packetsize, layout.size_per_split);
    layout.chunk = stripe * vaskel::kStripesPerChunk;
    layout.chunks = static_cast<int>(layout.size_per_split / layout.chunk +
                                     (layout.size_per_split % layout.chunk != 0 ? 1 : 0));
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
