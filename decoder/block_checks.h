// The checksums of a piece's blocks at work during a decode: each block
// checked as it is read, before any byte of it is used, and each rebuilt
// block checked before it is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checksums.h"

// All `size` bytes at `offset`: a piece that ends early has changed since
// it was surveyed (throws Failure).
void read_piece_bytes(int fd, const std::string &path, char *bytes, int64_t size, int64_t offset);

// Checks the blocks of one piece as its segments are read, each block
// before any byte of it is used. A block that runs past the end of a
// segment is finished from the file, so that its verdict is known in the
// segment that first touches it.
class PieceCheck {
public:
    PieceCheck(const vaskel_tool::ObjectChecksums &sums, int id, int fd, const std::string &path)
        : sums_(sums), id_(id), fd_(fd), path_(path), damaged_(size_t(sums.blocks_per_piece()), 0)
    {
    }

    void check(const char *slice, int64_t offset, int64_t size);

    // The piece cannot be read from `offset` on: every block not yet
    // checked counts as damaged, so that it is rebuilt and the rebuild
    // checked.
    void lost_from(int64_t offset);

    bool damaged(int64_t b) const { return damaged_[size_t(b)]; }

private:
    const vaskel_tool::ObjectChecksums &sums_;
    int id_, fd_;
    std::string path_;
    std::vector<char> damaged_;  // one byte a block: the writer reads verdicts while the reader makes more
    int64_t next_ = 0;           // blocks before it are checked
    std::vector<char> tail_;
};

// Checks the blocks that a repair rebuilt, as the writer sees them, before
// they are written: a rebuild from checked survivors that still fails means
// the object is not what its checksum file says, and nothing is written.
class RebuiltCheck {
public:
    // `all`: every block is rebuilt (the piece was lost); else those that
    // `damaged` names.
    RebuiltCheck(const vaskel_tool::ObjectChecksums &sums, int id, bool all, const PieceCheck *damaged)
        : sums_(sums), id_(id), all_(all), damaged_(damaged)
    {
    }

    // Bytes [from, to) of the piece, in `slice` at `offset`, were rebuilt:
    // they cover every rebuilt block's bytes in this segment, and a block
    // may span segments. Returns the first block that fails, or -1.
    int64_t check(const char *slice, int64_t offset, int64_t from, int64_t to);

private:
    const vaskel_tool::ObjectChecksums &sums_;
    int id_;
    bool all_;
    const PieceCheck *damaged_;
    int64_t done_ = 0, open_ = -1, upto_ = 0;
    uint32_t crc_ = 0;
};

