#include "crc32c.h"

#include <isa-l/crc.h>

#include <climits>

namespace vaskel_tool {

uint32_t crc32c(const void *bytes, int64_t size, uint32_t crc)
{
    // ISA-L's crc32_iscsi neither presets nor inverts; doing both here gives
    // the standard CRC32C and lets calls chain.
    auto *p = static_cast<unsigned char *>(const_cast<void *>(bytes));
    uint32_t state = ~crc;
    while (size > 0) {
        const int n = size > INT_MAX ? (INT_MAX & ~4095) : static_cast<int>(size);
        state = crc32_iscsi(p, n, state);
        p += n;
        size -= n;
    }
    return ~state;
}

}  // namespace vaskel_tool
