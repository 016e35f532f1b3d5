// Reading a checksum file back, of either version: every line in the form
// its writer prints, or a refusal saying which line and why.
#include <map>

#include "checksums.h"
#include "coding_files.h"
#include "record_text.h"

namespace vaskel_tool {

namespace {

constexpr char kIdentityForm[] = "\"object <id> size <bytes> mtime <seconds.nanoseconds>\"";

// The geometry of a checksum file: its copy of the metadata (already in
// parsed.metadata) and its block line ("block <bytes> pieces <count> bytes
// <bytes>", `name` in messages), checked against each other, against the
// identity line (already in parsed.identity) and against the `text_size`
// bytes of the file. Empty, or why not.
std::string read_geometry(const std::string &block_line, const std::string &name, size_t text_size,
                          ObjectChecksums &parsed, int64_t &pieces)
{
    Metadata meta;
    std::string why;
    if (!parse_metadata(parsed.metadata, meta, why)) return "its copy of the metadata is damaged: " + why;
    parsed.k = meta.k;
    parsed.m = meta.m;
    // The data size is the input's, or k times a size per split the encoder
    // was given: any other was not written with this identity, and would
    // cut or pad the decoded file.
    if (meta.data_size != parsed.identity.input_size && meta.data_size != meta.data_bytes)
        return "its copy of the metadata gives a data size of " + std::to_string(meta.data_size) +
               " bytes, but its identity line says the object was encoded from " +
               std::to_string(parsed.identity.input_size);
    const std::vector<std::string> f = words(block_line);
    if (f.size() != 6 || f[0] != "block" || !parse_count(f[1], parsed.block_size) || parsed.block_size == 0 ||
        f[2] != "pieces" || !parse_count(f[3], pieces) || f[4] != "bytes" || !parse_count(f[5], parsed.piece_size))
        return name + " is not \"block <bytes> pieces <count> bytes <bytes>\"";
    if (parsed.block_size > kLargestChecksumBlock)
        return "its block of " + std::to_string(parsed.block_size) + " bytes is larger than any writer's (" +
               std::to_string(kLargestChecksumBlock) + ")";
    if (meta.k <= 0 || meta.m <= 0 || pieces != int64_t(meta.k) + meta.m)
        return "it lists " + std::to_string(pieces) + " pieces, but its metadata has k " + std::to_string(meta.k) +
               " and m " + std::to_string(meta.m);
    if (parsed.piece_size != meta.size_per_split)
        return "its pieces have " + std::to_string(parsed.piece_size) + " bytes, but its metadata says " +
               std::to_string(meta.size_per_split);
    // Each checksum takes 9 bytes of the text, and each piece a line.
    if (pieces > int64_t(text_size) || parsed.blocks_per_piece() > int64_t(text_size) / 9 + 1)
        return "it has fewer checksums than its pieces have blocks";
    parsed.blocks.assign(size_t(pieces), {});
    return "";
}

// The line of piece `piece`: its label and one checksum a block.
std::string read_piece_line(const std::string &line, int piece, ObjectChecksums &parsed)
{
    const std::string label = piece_label(piece, parsed.k);
    const std::vector<std::string> f = words(line);
    const int64_t blocks = parsed.blocks_per_piece();
    if (f[0] != label) return "the line of piece " + label + " is missing or out of order";
    if (int64_t(f.size()) - 1 != blocks)
        return "piece " + label + " has " + std::to_string(f.size() - 1) + " checksums, not " + std::to_string(blocks);
    std::vector<uint32_t> &crcs = parsed.blocks[size_t(piece)];
    crcs.resize(size_t(blocks));
    for (int64_t b = 0; b < blocks; ++b)
        if (!parse_hex32(f[size_t(b) + 1], crcs[size_t(b)]))
            return "checksum " + std::to_string(b + 1) + " of piece " + label + " is not 8 hexadecimal digits";
    return "";
}

// Version 1: one checksum of the whole file on its last line, so that one
// damaged byte loses every line.
bool parse_version_1(const std::string &text, ObjectChecksums &sums, std::string &error)
{
    auto refuse = [&error](const std::string &why) {
        error = why;
        return false;
    };
    if (text.compare(0, sizeof kChecksumMagic - 1, kChecksumMagic) != 0) return refuse("it is not a checksum file");
    Lines lines(text);
    std::string line;
    if (!lines.next(line)) return refuse("it is cut short: it has no checksum line");
    if (line != kChecksumMagic + std::string("1"))
        return refuse("it is of version \"" + line.substr(sizeof kChecksumMagic - 1) + "\", not 1");

    // Its own checksum first: past it every line is as the writer made it, so
    // a failure below is a writer's mistake or a forgery, not damage.
    const size_t last = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    if (text.empty() || text.back() != '\n' || last == std::string::npos)
        return refuse("it is cut short: it has no checksum line");
    const std::string tail = text.substr(last + 1, text.size() - last - 2);
    uint32_t recorded;
    if (tail.compare(0, 9, "checksum ") != 0 || !parse_hex32(tail.substr(9), recorded))
        return refuse("it is cut short or damaged: its last line is not \"checksum\" and 8 hexadecimal digits");
    if (crc32c(text.data(), int64_t(last + 1)) != recorded)
        return refuse("its own checksum fails: it is damaged or was edited");

    ObjectChecksums parsed;
    if (!lines.next(line) || !parse_identity_line(line, parsed.identity))
        return refuse(std::string("line 2 is not ") + kIdentityForm);
    if (!lines.next(line) || line != "metadata") return refuse("line 3 is not \"metadata\"");
    const size_t copy_start = lines.at();
    for (int i = 0; i < 5; ++i)
        if (!lines.next(line)) return refuse("the metadata copy is cut short");
    parsed.metadata = text.substr(copy_start, lines.at() - copy_start);
    if (!lines.next(line)) return refuse("it ends after the metadata copy");
    int64_t pieces = 0;
    if (const std::string why = read_geometry(line, "the line after the metadata", text.size(), parsed, pieces); !why.empty())
        return refuse(why);
    for (int piece = 0; piece < pieces; ++piece) {
        if (!lines.next(line)) return refuse("it ends before the line of piece " + piece_label(piece, parsed.k));
        if (const std::string why = read_piece_line(line, piece, parsed); !why.empty()) return refuse(why);
    }
    if (lines.at() != last + 1) return refuse("it has lines after the last piece");
    sums = std::move(parsed);
    return true;
}

constexpr size_t kHeaderLines = 8;  // object, source, five of metadata, block

// The number and body of a version 2 line, "<n> <body> <crc>", when it
// checks itself; false for a damaged line, and for one that checks itself
// but is in no form the writer prints (no number, a leading zero).
bool sealed_line(const std::string &line, size_t &n, std::string &body)
{
    uint32_t crc = 0;
    const size_t space = line.find(' ');
    if (line.size() < 11 || line[line.size() - 9] != ' ' || !parse_hex32(line.substr(line.size() - 8), crc) ||
        crc32c(line.data(), int64_t(line.size() - 9)) != crc || space == std::string::npos || space == 0 ||
        space > 7 || line[0] == '0' || line.find_first_not_of("0123456789") != space ||
        space + 1 > line.size() - 9)
        return false;
    n = 0;
    for (size_t i = 0; i < space; ++i) n = n * 10 + size_t(line[i] - '0');
    body = line.substr(space + 1, line.size() - 9 - space - 1);
    return true;
}

// Version 2: every line checks itself ("<n> <text> <crc>", the CRC32C of
// what comes before it), and all lines are written twice, so that damage
// to one copy of a line leaves the other. Text is escaped (record_text.h).
bool parse_version_2(const std::string &text, ObjectChecksums &sums, std::string &error)
{
    auto refuse = [&error](const std::string &why) {
        error = why;
        return false;
    };
    // Every line that checks itself, by number; a number whose copies
    // disagree, each checking itself, is a forgery, not damage.
    std::map<size_t, std::string> found;
    std::map<size_t, int> copies;
    std::vector<size_t> conflicting;
    size_t damaged = 0;
    Lines lines(text);
    std::string line, body;
    while (lines.next(line)) {
        if (line == kChecksumMagic + std::to_string(kChecksumVersion)) continue;
        size_t n = 0;
        if (!sealed_line(line, n, body)) {
            ++damaged;
            continue;
        }
        const auto [at, inserted] = found.emplace(n, body);
        if (!inserted && at->second != body) conflicting.push_back(n);
        ++copies[n];
    }
    if (found.empty()) return refuse("it is not a checksum file");
    if (!conflicting.empty())
        return refuse("the two copies of its line " + std::to_string(conflicting[0]) + " disagree: it was edited");
    if (text.empty() || text.back() != '\n') ++damaged;  // cut short
    auto lost = [](size_t n) { return "line " + std::to_string(n) + " is damaged in both copies"; };
    for (size_t n = 1; n <= kHeaderLines; ++n)
        if (!found.count(n)) return refuse(lost(n));

    ObjectChecksums parsed;
    if (!parse_identity_line(found[1], parsed.identity)) return refuse(std::string("line 1 is not ") + kIdentityForm);
    if (found[2].compare(0, 7, "source ") != 0 || !unescaped(found[2].substr(7), parsed.source))
        return refuse("line 2 is not \"source <path>\"");
    for (size_t n = 3; n <= 7; ++n) {
        std::string value;
        if (found[n].compare(0, 9, "metadata ") != 0 || !unescaped(found[n].substr(9), value))
            return refuse("line " + std::to_string(n) + " is not \"metadata <line>\"");
        parsed.metadata += value + "\n";
    }
    int64_t pieces = 0;
    if (const std::string why = read_geometry(found[8], "line 8", text.size(), parsed, pieces); !why.empty())
        return refuse(why);
    if (found.rbegin()->first > kHeaderLines + size_t(pieces)) return refuse("it has lines after the last piece");
    for (int piece = 0; piece < pieces; ++piece) {
        const size_t n = kHeaderLines + 1 + size_t(piece);
        if (!found.count(n)) {
            // The others still prove their pieces.
            parsed.line_lost.resize(size_t(pieces), 0);
            parsed.line_lost[size_t(piece)] = 1;
            ++damaged;
            continue;
        }
        if (const std::string why = read_piece_line(found[n], piece, parsed); !why.empty())
            return refuse("line " + std::to_string(n) + ": " + why);
    }
    for (const auto &[n, count] : copies) damaged += count < 2 ? 1 : 0;
    parsed.damaged = damaged > 0;
    sums = std::move(parsed);
    return true;
}

}  // namespace

bool parse_checksums(const std::string &text, ObjectChecksums &sums, std::string &error)
{
    if (text.compare(0, sizeof kChecksumMagic - 1 + 2, kChecksumMagic + std::string("1\n")) == 0)
        return parse_version_1(text, sums, error);
    // A damaged first line is no reason to refuse lines that check
    // themselves; another version is named only when none does.
    if (parse_version_2(text, sums, error)) return true;
    if (error != "it is not a checksum file") return false;
    const std::string first = text.substr(0, text.find('\n'));
    if (first.compare(0, sizeof kChecksumMagic - 1, kChecksumMagic) == 0 && first != kChecksumMagic + std::to_string(kChecksumVersion))
        error = "it is of version \"" + first.substr(sizeof kChecksumMagic - 1) + "\", not 1 or " +
                std::to_string(kChecksumVersion);
    return false;
}

}  // namespace vaskel_tool
