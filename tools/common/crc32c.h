// CRC32C (Castagnoli, as iSCSI and ext4 use it), ISA-L's, the checksum of
// every record file and block the tools write.
#pragma once

#include <cstdint>

namespace vaskel_tool {

// CRC32C of `size` bytes, continuing `crc`, the CRC32C of the bytes before
// them (0 for none): crc32c(b, nb, crc32c(a, na)) is the CRC32C of a
// followed by b.
uint32_t crc32c(const void *bytes, int64_t size, uint32_t crc = 0);

}  // namespace vaskel_tool
