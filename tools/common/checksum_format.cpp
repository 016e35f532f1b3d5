// The checksum file as it is written (version 2): every line numbered and
// sealed by its own CRC32C, and all of them twice.
#include <cinttypes>
#include <cstdio>

#include "checksums.h"
#include "record_text.h"

namespace vaskel_tool {

int64_t block_count(int64_t piece_size, int64_t block_size) { return (piece_size + block_size - 1) / block_size; }

int64_t ObjectChecksums::block_length(int64_t b) const
{
    const int64_t end = (b + 1) * block_size;
    return (end < piece_size ? end : piece_size) - b * block_size;
}

namespace {

// The lines of a version 2 file, without their numbers and CRCs.
std::vector<std::string> version_2_lines(const ObjectChecksums &sums)
{
    std::vector<std::string> lines;
    lines.push_back(identity_line(sums.identity));
    lines.push_back("source " + escaped(sums.source));
    for (size_t start = 0; start < sums.metadata.size();) {
        const size_t end = sums.metadata.find('\n', start);
        lines.push_back("metadata " + escaped(sums.metadata.substr(start, end - start)));
        start = end + 1;
    }
    char line[256];
    std::snprintf(line, sizeof line, "block %" PRId64 " pieces %d bytes %" PRId64, sums.block_size, sums.pieces(),
                  sums.piece_size);
    lines.push_back(line);
    for (int piece = 0; piece < sums.pieces(); ++piece) {
        std::string text = piece_label(piece, sums.k);
        for (uint32_t crc : sums.blocks[size_t(piece)]) text += " " + hex32(crc);
        lines.push_back(text);
    }
    return lines;
}

}  // namespace

std::string format_checksums(const ObjectChecksums &sums)
{
    std::string copy;
    const std::vector<std::string> lines = version_2_lines(sums);
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string line = std::to_string(n + 1) + " " + lines[n];
        copy += line + " " + hex32(crc32c(line.data(), int64_t(line.size()))) + "\n";
    }
    return kChecksumMagic + std::to_string(kChecksumVersion) + "\n" + copy + copy;
}

}  // namespace vaskel_tool
