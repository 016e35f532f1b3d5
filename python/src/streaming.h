// Copies that leave the caches alone: fragments much larger than the caches
// are written once and not read back soon, so their lines go straight to
// memory instead of being read in first and evicting the blocks being coded.
#pragma once

#include <cstdint>

namespace vaskel_python {

// The CRC32C of from[0, n) chained onto crc (vaskel_tool::crc32c), and
// those bytes copied to `to`: with stores around the caches when `stream`
// (finish with stores_done() before the bytes are read by another thread),
// else with ordinary ones. The CRC reads each slice just before it is copied,
// while it is in L1.
uint32_t crc_and_copy(char *to, const char *from, int64_t n, uint32_t crc, bool stream);

// Orders the streamed stores before whatever follows.
void stores_done();

}  // namespace vaskel_python
