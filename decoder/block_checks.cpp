/*
 * Compares CRC-32C sums of blocks with the recorded ones at both ends of a repair: PieceCheck on
 * bytes read, RebuiltCheck on bytes about to be written, guided by the verdicts of the first. Both
 * keep their place between calls, so segments must come in ascending order.
 */
#include "block_checks.h"

#include <algorithm>

#include "fail.h"
#include "read_exactly.h"

void read_piece_bytes(int fd, const std::string &path, char *bytes, int64_t size, int64_t offset)
{
    if (vaskel_tool::read_exactly(fd, path, bytes, size, offset) < size)
        vaskel_tool::raise_failure("%s changed while it was being read; run again", path.c_str());
}

void PieceCheck::check(const char *slice, int64_t offset, int64_t size)
{
    // With blocks of 100 bytes and segments of 150, the first call checks blocks 0 and 1, fetching
    // bytes 150 to 199 itself, and the second starts at block 2.
    for (int64_t b = next_; b < sums_.blocks_per_piece() && sums_.block_offset(b) < offset + size; ++b) {
        const int64_t start = sums_.block_offset(b), end = start + sums_.block_length(b);
        uint32_t crc = vaskel_tool::crc32c(slice + (start - offset), std::min(end, offset + size) - start);
        if (end > offset + size) {
            tail_.resize(size_t(end - offset - size));
            read_piece_bytes(fd_, path_, tail_.data(), int64_t(tail_.size()), offset + size);
            crc = vaskel_tool::crc32c(tail_.data(), int64_t(tail_.size()), crc);
        }
        damaged_[size_t(b)] = !sums_.block_intact(id_, b, crc);
        next_ = b + 1;
    }
}

void PieceCheck::lost_from(int64_t offset)
{
    // The minimum steps back to the block holding offset, even if it was finished ahead and
    // passed.
    for (int64_t b = std::min(next_, offset / sums_.block_size); b < sums_.blocks_per_piece(); ++b) damaged_[size_t(b)] = 1;
    next_ = sums_.blocks_per_piece();
}

int64_t RebuiltCheck::check(const char *slice, int64_t offset, int64_t from, int64_t to)
{
    for (int64_t b = std::max(from / sums_.block_size, done_);
         b < sums_.blocks_per_piece() && sums_.block_offset(b) < to; ++b) {
        if (!all_ && !damaged_->damaged(b)) continue;
        const int64_t start = sums_.block_offset(b), end = start + sums_.block_length(b);
        const int64_t a = std::max(start, from), z = std::min(end, to);
        // A block at 100 to 199 given as [0, 150) and [150, 200) keeps its partial sum in crc_ and
        // upto_ at 150 between the calls.
        if (b != open_) {
            open_ = b;
            crc_ = 0;
            upto_ = start;
        }
        if (a != upto_) {
            // Part of it was not rebuilt: a verify that found it beyond repair.
            open_ = -1;
            done_ = b + 1;
            continue;
        }
        crc_ = vaskel_tool::crc32c(slice + (a - offset), z - a, crc_);
        upto_ = z;
        if (z == end) {
            done_ = b + 1;
            open_ = -1;
            if (!sums_.block_intact(id_, b, crc_)) return b;
        }
    }
    return -1;
}
