#include "encodable.h"

#include <cstdint>

#include "engine_limits.h"

namespace vaskel_tool {

std::optional<std::string> why_not_encodable(int64_t k, int64_t m, int64_t w, int64_t packetsize,
                                             int64_t size_per_split)
{
    // Size 0: the engine's limits on the parameters alone; a segment of
    // whole stripes below them always exists.
    if (const auto refusal = vaskel::can_encode(vaskel::Engine::gm, {k, m, w, packetsize, 0})) return refusal->reason;
    if (!vaskel::cauchy_fits(k, m, w))
        return "k + m (" + std::to_string(k + m) + ") devices do not fit in GF(2^" + std::to_string(w) + ")";
    if (size_per_split < 0 || size_per_split % (w * packetsize) != 0)
        return "the bytes per device (" + std::to_string(size_per_split) + ") are not a whole number of stripes of " +
               std::to_string(w * packetsize) + " bytes";
    if (size_per_split > INT64_MAX / (k + m))
        return std::to_string(k) + " + " + std::to_string(m) + " devices of " + std::to_string(size_per_split) +
               " bytes are more bytes than can be counted";
    return std::nullopt;
}

}  // namespace vaskel_tool
