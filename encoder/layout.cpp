#include "layout.h"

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
    layout.chunks = vaskel::chunk_geometry(p.w, p.packetsize, static_cast<int>(layout.size_per_split));
    return layout;
}
