#include "device_placement.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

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

void prefer_huge_pages(void *bytes, int64_t size)
{
    const uintptr_t huge = uintptr_t(kHugePageBytes);
    const uintptr_t at = reinterpret_cast<uintptr_t>(bytes);
    const uintptr_t begin = (at + huge - 1) & ~(huge - 1), end = (at + uintptr_t(std::max<int64_t>(size, 0))) & ~(huge - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

void *allocate_coding_block(int64_t size, int64_t alignment)
{
    if (size < 0 || uint64_t(size) > uint64_t(PTRDIFF_MAX) - uint64_t(kHugePageBytes)) return nullptr;
    const int64_t align = size >= kHugePageBytes ? std::max(alignment, kHugePageBytes) : alignment;
    // Exactly the size asked (posix_memalign takes any), so that
    // AddressSanitizer still sees the first byte past it.
    void *block = nullptr;
    if (posix_memalign(&block, size_t(align), size_t(std::max<int64_t>(size, 1))) != 0) return nullptr;
    prefer_huge_pages(block, size);
    return block;
}

}  // namespace vaskel
