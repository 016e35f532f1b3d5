/*
 * Checks a geometry in steps and returns the first fault as a message. The order matters: the
 * later steps divide by w, the stripe and k + m, which have to be nonzero by then.
 */
#include "encodable.h"

#include <cstdint>

#include "engine_limits.h"

namespace vaskel_tool {

std::optional<std::string> why_not_encodable(int64_t k, int64_t m, int64_t w, int64_t packetsize,
                                             int64_t size_per_split)
{
    // Decoded too, so that nothing is written that the decoder cannot read.
    if (auto fault = vaskel::plain_geometry_fault(k, m, w, packetsize, vaskel::Direction::decode)) return fault;
    if (!vaskel::cauchy_fits(k, m, w))
        return "k + m (" + std::to_string(k + m) + ") devices do not fit in GF(2^" + std::to_string(w) + ")";
    // A segment holds at least a stripe of every device.
    const int64_t stripe = w * packetsize;
    // The suggested packetsize is rounded down to a multiple of 8.
    if (stripe >= vaskel::kByteLimit)
        return "packetsize (" + std::to_string(packetsize) + ") makes stripes (w * packetsize) of " +
               std::to_string(stripe) + " bytes; at most " + std::to_string((vaskel::kByteLimit - 1) / w / 8 * 8) +
               " keeps them below 2^31 with w " + std::to_string(w);
    // Zero bytes per device pass, being zero stripes.
    if (size_per_split < 0 || size_per_split % stripe != 0)
        return "the bytes per device (" + std::to_string(size_per_split) + ") are not a whole number of stripes of " +
               std::to_string(stripe) + " bytes";
    // Dividing the limit avoids the overflow that size_per_split * (k + m) could cause. The
    // suggested size is rounded down to whole stripes, so it passes the check above too.
    if (size_per_split > INT64_MAX / (k + m))
        return std::to_string(k) + " + " + std::to_string(m) + " devices of " + std::to_string(size_per_split) +
               " bytes are more bytes than can be counted; size_per_split at most " +
               std::to_string(INT64_MAX / (k + m) / stripe * stripe);
    return std::nullopt;
}

}  // namespace vaskel_tool
