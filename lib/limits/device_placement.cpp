#include "device_placement.h"

#include <algorithm>

namespace vaskel {

int64_t device_stagger(int64_t index) { return index * kDeviceStagger % kPageBytes; }

DevicePlacement place_devices(int devices, int64_t bytes, int64_t first, int coded_together)
{
    // Whole pages per device plus one stagger: device n + 1 then starts one
    // stagger further into its page than device n.
    const bool staggered = std::max(devices, coded_together) > kL1Ways;
    DevicePlacement p;
    p.lead = staggered ? device_stagger(first) : 0;
    const int64_t pages = (std::max<int64_t>(bytes, 1) + kPageBytes - 1) / kPageBytes * kPageBytes;
    p.pitch = pages + (staggered ? kDeviceStagger : 0);
    p.block_bytes = p.lead + std::max(devices, 0) * p.pitch;
    return p;
}

}  // namespace vaskel
