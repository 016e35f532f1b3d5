#include "device_placement.h"

#include <algorithm>

namespace vaskel {

int64_t device_stagger(int64_t index) { return index * kDeviceStagger % kPageBytes; }

DevicePlacement place_devices(int devices, int64_t bytes, int64_t first)
{
    // Whole pages per device plus one stagger: device n + 1 then starts one
    // stagger further into its page than device n.
    DevicePlacement p;
    p.lead = device_stagger(first);
    p.pitch = (std::max<int64_t>(bytes, 1) + kPageBytes - 1) / kPageBytes * kPageBytes + kDeviceStagger;
    p.block_bytes = p.lead + std::max(devices, 0) * p.pitch;
    return p;
}

}  // namespace vaskel
