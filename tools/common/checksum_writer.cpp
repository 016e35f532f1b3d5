/*
 * Turns the bytes of each piece into one CRC32C per block, keeping only a byte count and a running
 * CRC between calls. The constructor takes the geometry from the metadata. add() then fills the
 * block table, and text() formats it once every piece has reached its full size.
 */
#include <cinttypes>

#include "checksums.h"
#include "coding_files.h"
#include "fail.h"

namespace vaskel_tool {

ChecksumWriter::ChecksumWriter(const ObjectIdentity &identity, const std::string &metadata, int64_t block_size,
                               const std::string &source)
{
    Metadata meta;
    std::string error;
    if (!parse_metadata(metadata, meta, error) || meta.k <= 0 || meta.m <= 0 || block_size <= 0)
        raise_failure("Checksums for a metadata text that does not describe an object: %s", error.c_str());
    sums_.identity = identity;
    sums_.source = source;
    sums_.metadata = metadata;
    sums_.k = meta.k;
    sums_.m = meta.m;
    sums_.block_size = block_size;
    sums_.piece_size = meta.size_per_split;
    // Sized in full here, so add() never reallocates and calls for different pieces touch separate
    // elements.
    sums_.blocks.assign(size_t(sums_.pieces()), std::vector<uint32_t>(size_t(sums_.blocks_per_piece())));
    pieces_.resize(size_t(sums_.pieces()));
}

void ChecksumWriter::add(int id, int64_t offset, const char *bytes, int64_t size)
{
    if (id < 0 || id >= sums_.pieces()) raise_failure("Checksums of piece %d of an object of %d pieces", id, sums_.pieces());
    Piece &piece = pieces_[size_t(id)];
    if (offset != piece.done || size < 0 || offset + size > sums_.piece_size)
        raise_failure("Checksums of piece %d: %" PRId64 " bytes at %" PRId64 ", but %" PRId64 " of %" PRId64 " are done", id,
             size, offset, piece.done, sums_.piece_size);
    std::vector<uint32_t> &crcs = sums_.blocks[size_t(id)];
    while (size > 0) {
        // With blocks of 4096 and 5000 bytes done, b is 1 and into is 904, so this pass takes at
        // most 3192 bytes.
        const int64_t b = piece.done / sums_.block_size;
        const int64_t into = piece.done - b * sums_.block_size;
        const int64_t length = sums_.block_length(b);
        const int64_t n = size < length - into ? size : length - into;
        piece.partial = crc32c(bytes, n, piece.partial);
        bytes += n;
        size -= n;
        piece.done += n;
        // A short last block closes here too, since length is already cut to the piece's end.
        if (into + n == length) {
            crcs[size_t(b)] = piece.partial;
            piece.partial = 0;
        }
    }
}

std::string ChecksumWriter::text() const
{
    // An unfinished block's entry is still 0 and would be written as if it were a real checksum.
    for (int id = 0; id < sums_.pieces(); ++id)
        if (pieces_[size_t(id)].done != sums_.piece_size)
            raise_failure("Checksums of piece %d are not whole: %" PRId64 " of %" PRId64 " bytes", id,
                 pieces_[size_t(id)].done, sums_.piece_size);
    return format_checksums(sums_);
}

}  // namespace vaskel_tool
