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
        vaskel_tool::raise_failure("Unable to encode: %s", refusal->reason.c_str());
}

}  // namespace

void check_coding_byte_counts(const Parameters &p, int64_t packetsize) { refuse_unless_encodable(p, packetsize, 0); }

int64_t device_bytes(const Parameters &p, int64_t data_size)
{
    // As paddingZeroAndSplitData pads: size / k rounded up, then to whole
    // stripes. A given size_per_split is already a whole number of stripes.
    if (p.size_per_split >= 0) return p.size_per_split;
    return roundUpToNearest(roundUpToNearest(data_size, p.k) / p.k, p.w * p.packetsize);
}

void check_gm_segment(const Parameters &p, int64_t segment_bytes)
{
    refuse_unless_encodable(p, p.packetsize, segment_bytes);
}
