/*
 * Packs a FragmentHeader into its fixed 56 bytes, unpacks it again, and works out how long a piece
 * is. Both directions go through small byte-wise helpers, so the layout stays little-endian
 * whatever the host's byte order or alignment. The reader answers with a status and fills the
 * caller's struct only once magic, version, header size and CRC all hold.
 */
#include "fragment.h"

#include <cstring>

#include "checksums.h"
#include "vaskel.h"

namespace vaskel_python {
namespace {

void put16(unsigned char *p, uint16_t v)
{
    for (int i = 0; i < 2; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint16_t get16(const unsigned char *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const unsigned char *p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
uint64_t get64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

constexpr int kCoveredBytes = 48;  // what the header's own CRC covers

}  // namespace

void write_header(const FragmentHeader &h, unsigned char *out)
{
    std::memcpy(out, kFragmentMagic, 4);
    put16(out + 4, kFragmentVersion);
    put16(out + 6, uint16_t(kHeaderBytes));
    put32(out + 8, h.k);
    put32(out + 12, h.m);
    put32(out + 16, h.w);
    put32(out + 20, h.packetsize);
    put64(out + 24, h.length);
    put64(out + 32, h.object_id);
    put32(out + 40, h.index);
    put32(out + 44, h.piece_crc);
    // Comes after the 48 bytes it covers are in place; the piece's own CRC at 44 is among them.
    put32(out + 48, vaskel_tool::crc32c(out, kCoveredBytes));
    put32(out + 52, 0);
}

HeaderStatus read_header(const unsigned char *bytes, FragmentHeader &h)
{
    if (std::memcmp(bytes, kFragmentMagic, 4) != 0) return HeaderStatus::not_a_fragment;
    // Tested before the CRC, so a header of another version is reported as that and not as
    // damaged.
    if (get16(bytes + 4) != kFragmentVersion) return HeaderStatus::other_version;
    if (get16(bytes + 6) != kHeaderBytes || get32(bytes + 48) != vaskel_tool::crc32c(bytes, kCoveredBytes))
        return HeaderStatus::damaged;
    h.k = get32(bytes + 8);
    h.m = get32(bytes + 12);
    h.w = get32(bytes + 16);
    h.packetsize = get32(bytes + 20);
    h.length = get64(bytes + 24);
    h.object_id = get64(bytes + 32);
    h.index = get32(bytes + 40);
    h.piece_crc = get32(bytes + 44);
    return HeaderStatus::ok;
}

int64_t piece_bytes(int64_t length, int64_t k, int64_t w, int64_t packetsize)
{
    // Length 1000 with k 3, w 4 and packetsize 8: 1000 goes up to 1002, a third is 334, and whole
    // stripes of 32 bytes make it 352.
    return roundUpToNearestValue(roundUpToNearestValue(length, int(k)) / k, int(w * packetsize));
}

}  // namespace vaskel_python
