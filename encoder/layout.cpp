#include "layout.h"

#include "arguments.h"

int64_t device_bytes(const Parameters &p, int64_t data_size)
{
    // As paddingZeroAndSplitData pads: size / k rounded up, then to whole
    // stripes. A given size_per_split is already a whole number of stripes.
    if (p.size_per_split >= 0) return p.size_per_split;
    return roundUpToNearest(roundUpToNearest(data_size, p.k) / p.k, p.w * p.packetsize);
}
