// The checksum file of a coded object, written beside its metadata file: who
// the object is, a copy of the five metadata lines, and a CRC32C of every
// block of every piece, so that a reader can tell a damaged block from a good
// one and a stale or foreign checksum file from the object's own.
//
// The file is text a person can read, every line numbered and ended by its
// own CRC32C (of the line before it), and all of them written twice, so
// that a damaged line is read from its other copy:
//
//   vaskel checksums 2
//   1 object 5f0c..(32 hex digits) size 40007 mtime 1766383635.123456789 <crc>
//   2 source /home/u/run/clip.raw <crc>          the input, absolute
//   3 metadata clip.raw <crc>                    the five metadata lines,
//   4 metadata 10016 <crc>                       byte for byte (a control
//   5 metadata 4 2 4 8 40064 <crc>               byte or '%' as %XX)
//   6 metadata 4 <crc>
//   7 metadata 40007 <crc>
//   8 block 1048576 pieces 6 bytes 10016 <crc>
//   9 k1 1a2b3c4d <crc>                          one line per piece, named as
//   ...                                          its file, one CRC32C per block,
//   14 m2 9e8d7c6b <crc>                         the last block short
//   1 object ...                                 and lines 1 to 14 again
//
// Version 1 (read, no longer written) had the lines without numbers and
// CRCs, once, "metadata" on a line of its own, no source line, and a last
// line "checksum <crc>" of everything above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crc32c.h"
#include "object_identity.h"

namespace vaskel_tool {

// Bytes per checksummed block of a piece; the last block of a piece is short.
constexpr int64_t kChecksumBlock = int64_t(1) << 20;

// The most either tool reads of an object's record files: a metadata file
// is five short lines; a checksum file of a geometry not yet known may be
// large, but a bigger one is no file of ours.
constexpr size_t kMetadataLimit = size_t(1) << 16;
constexpr size_t kChecksumLimit = size_t(1) << 30;

// Blocks of up to this many bytes are read, so that no product of a block
// and a unit of the decoder's can overflow.
constexpr int64_t kLargestChecksumBlock = int64_t(1) << 30;

// The version written; version 1 files, of one checksum for the whole file,
// are read too.
constexpr int kChecksumVersion = 2;

// Blocks of a piece of `piece_size` bytes: none for an empty piece.
int64_t block_count(int64_t piece_size, int64_t block_size);

struct ObjectChecksums {
    ObjectIdentity identity;
    std::string source;    // the input's absolute path when encoded; empty when not known (version 1)
    std::string metadata;  // the five metadata lines, each with its line feed
    int k = 0, m = 0;      // from the copy of the metadata
    int64_t block_size = kChecksumBlock;
    int64_t piece_size = 0;
    std::vector<std::vector<uint32_t>> blocks;  // per device id (data 0..k-1, then coding), per block
    bool damaged = false;  // some line was read from its second copy only: a repair writes the file anew
    // Pieces whose line is damaged in both copies (version 2): nothing
    // checks their bytes, so they count as lost. Empty when there are none.
    std::vector<char> line_lost;
    bool has_line(int id) const { return line_lost.empty() || !line_lost[size_t(id)]; }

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
// bytes, the data size of its metadata copy against the input size of its
// identity line). Whether it belongs to the object at hand is for the
// caller to judge. Never throws: every malformed line is a refusal.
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
    // `source`: the input's absolute path.
    ChecksumWriter(const ObjectIdentity &identity, const std::string &metadata, int64_t block_size = kChecksumBlock,
                   const std::string &source = "");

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
