// The checksum file of a coded object, written beside its metadata file: who
// the object is, a copy of the five metadata lines, and a CRC32C of every
// block of every piece, so that a reader can tell a damaged block from a good
// one and a stale or foreign checksum file from the object's own.
//
// The file is text a person can read:
//
//   vaskel checksums 1
//   object 5f0c..(32 hex digits) size 40007 mtime 1766383635.123456789
//   metadata
//   clip.raw                      five lines, byte for byte those of the
//   10016                         metadata file
//   4 2 4 8 40064
//   4
//   40007
//   block 1048576 pieces 6 bytes 10016
//   k1 1a2b3c4d                   one line per piece, named as its file,
//   ...                           one CRC32C per block, the last block short
//   m2 9e8d7c6b
//   checksum 0f1e2d3c             CRC32C of every byte above this line
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vaskel_tool {

// CRC32C (Castagnoli, as iSCSI and ext4 use it) of `size` bytes, continuing
// `crc`, the CRC32C of the bytes before them (0 for none):
// crc32c(b, nb, crc32c(a, na)) is the CRC32C of a followed by b.
uint32_t crc32c(const void *bytes, int64_t size, uint32_t crc = 0);

// Bytes per checksummed block of a piece; the last block of a piece is short.
constexpr int64_t kChecksumBlock = int64_t(1) << 20;

constexpr int kChecksumVersion = 1;

// Blocks of a piece of `piece_size` bytes: none for an empty piece.
int64_t block_count(int64_t piece_size, int64_t block_size);

// Which object a checksum file belongs to: a random id drawn when it was
// encoded, and the input's size and modification time then.
struct ObjectIdentity {
    std::string id;  // 32 lower-case hexadecimal digits
    int64_t input_size = 0;
    int64_t mtime_seconds = 0;
    int64_t mtime_nanoseconds = 0;
};

// `bytes` random bytes in lower-case hexadecimal, distinct per call.
std::string random_hex(size_t bytes);

// A fresh identity for an object encoded from an input of this status.
ObjectIdentity new_identity(const struct stat &input);

struct ObjectChecksums {
    ObjectIdentity identity;
    std::string metadata;  // the five metadata lines, each with its line feed
    int k = 0, m = 0;      // from the copy of the metadata
    int64_t block_size = kChecksumBlock;
    int64_t piece_size = 0;
    std::vector<std::vector<uint32_t>> blocks;  // per device id (data 0..k-1, then coding), per block

    int pieces() const { return k + m; }
    int64_t blocks_per_piece() const { return block_count(piece_size, block_size); }
    // Offset and length of block b of every piece.
    int64_t block_offset(int64_t b) const { return b * block_size; }
    int64_t block_length(int64_t b) const;
    // Whether `crc`, the CRC32C of block b of piece `id` as read, is the one
    // recorded. No exception for an empty piece: it has no blocks.
    bool block_intact(int id, int64_t b, uint32_t crc) const { return blocks[size_t(id)][size_t(b)] == crc; }
};

// The text of the checksum file. Requires a metadata copy that
// parse_metadata accepts and blocks() that match it.
std::string format_checksums(const ObjectChecksums &sums);

// Reads a checksum file back. Refuses, with the reason in `error`, a file that
// is not a checksum file, one of another version, one whose own checksum
// fails (damaged or edited), and one whose parts disagree with each other
// (pieces or bytes against its metadata copy, block counts against the
// bytes). Whether it belongs to the object at hand is for the caller to judge.
bool parse_checksums(const std::string &text, ObjectChecksums &sums, std::string &error);

// Builds the checksums of an object while its pieces stream past, so that no
// piece is read twice.
//
// For the encoder: make one when the geometry is known, call add() with the
// bytes of each piece as they are written (each piece in order of offset, in
// slices of any length: segments need not line up with blocks), then text()
// once every piece is whole. add() for different pieces may run on different
// threads at once; calls for one piece must not overlap. text() is what goes,
// under a temporary name and renamed last, to CodingFiles::checksum_file().
class ChecksumWriter {
public:
    // `metadata`: the exact text of the metadata file (format_metadata).
    ChecksumWriter(const ObjectIdentity &identity, const std::string &metadata, int64_t block_size = kChecksumBlock);

    // The next `size` bytes of piece `id` (device id: data 0..k-1, then
    // coding), which start at `offset`; `offset` must be where the last call
    // for this piece ended, so that a skipped or repeated slice is caught.
    void add(int id, int64_t offset, const char *bytes, int64_t size);

    // The file's text. A piece that is not whole, or a slice out of order in
    // add(), throws Failure: the encoder's pipeline stops and writes nothing.
    std::string text() const;

private:
    struct Piece {
        int64_t done = 0;      // bytes added
        uint32_t partial = 0;  // CRC32C of the bytes of the block being filled
    };
    ObjectChecksums sums_;
    std::vector<Piece> pieces_;
};

}  // namespace vaskel_tool
