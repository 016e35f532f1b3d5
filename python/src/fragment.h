// The header of a Codec fragment: who made it (geometry, object), which
// piece it carries and a CRC32C of that piece, so that a fragment read back
// from anywhere can be told good, damaged or another object's.
//
// Little-endian, 56 bytes, then the piece (byte for byte the tools' piece
// file of the same input and geometry):
//
//   0  "VSKF"             8  k (u32)          24  data length (u64)
//   4  version (u16, 1)  12  m (u32)          32  object id (u64)
//   6  header bytes (u16) 16  w (u32)         40  index (u32): 0..k-1 data, then coding
//                        20  packetsize (u32)  44  CRC32C of the piece (u32)
//                                              48  CRC32C of bytes 0..47 (u32)
//                                              52  zero (u32)
#pragma once

#include <cstdint>
#include <string>

namespace vaskel_python {

constexpr char kFragmentMagic[4] = {'V', 'S', 'K', 'F'};
constexpr uint16_t kFragmentVersion = 1;
constexpr int64_t kHeaderBytes = 56;

struct FragmentHeader {
    uint32_t k = 0, m = 0, w = 0, packetsize = 0;
    uint64_t length = 0;     // bytes of the data the object was encoded from
    uint64_t object_id = 0;  // the same in every fragment of one object
    uint32_t index = 0;
    uint32_t piece_crc = 0;
};

void write_header(const FragmentHeader &h, unsigned char *out);

enum class HeaderStatus { ok, not_a_fragment, other_version, damaged };

// Reads the first kHeaderBytes of `bytes` (`size` of them at least).
HeaderStatus read_header(const unsigned char *bytes, FragmentHeader &h);

// Bytes of every piece for `length` bytes of data: the data cut into k and
// rounded up to whole stripes, as the tools lay a file out.
int64_t piece_bytes(int64_t length, int64_t k, int64_t w, int64_t packetsize);

}  // namespace vaskel_python
