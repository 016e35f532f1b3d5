/*
 * Computes CRC32C checksums over the blocks of an object's pieces and turns them into text and
 * back. On the writing side ChecksumWriter takes the bytes of each piece front to back, and once
 * every piece is whole its text() has format_checksums number the lines, give each its own CRC and
 * write the set twice. On the reading side parse_checksums picks a parser by the first line; both
 * parsers share read_geometry and read_piece_line, and fill a local ObjectChecksums that replaces
 * the caller's only on success. Refusals come back as text in `error`.
 */
#include "checksums.h"

#include <isa-l/crc.h>
#include <sys/random.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "coding_files.h"
#include "fail.h"

namespace vaskel_tool {

// To chain, pass 0 first and then each result as the next `crc`: four bytes followed by two give
// the same value as all six at once. With size 0 the two inversions cancel and `crc` comes back
// unchanged.
uint32_t crc32c(const void *bytes, int64_t size, uint32_t crc)
{
    // ISA-L's crc32_iscsi neither presets nor inverts; doing both here gives
    // the standard CRC32C and lets calls chain.
    auto *p = static_cast<unsigned char *>(const_cast<void *>(bytes));
    uint32_t state = ~crc;
    while (size > 0) {
        // ISA-L takes the length as an int, so a longer run goes in steps of 2147479552 bytes, the
        // largest multiple of 4096 that fits.
        const int n = size > INT_MAX ? (INT_MAX & ~4095) : static_cast<int>(size);
        state = crc32_iscsi(p, n, state);
        p += n;
        size -= n;
    }
    return ~state;
}

// Rounds up: 10 bytes in blocks of 4 are (10 + 3) / 4 = 3 blocks, and an empty piece has none.
// `block_size` must be above zero.
int64_t block_count(int64_t piece_size, int64_t block_size) { return (piece_size + block_size - 1) / block_size; }

// The last block may be short: with pieces of 10 bytes and blocks of 4, block 2 would end at 12,
// is held to 10 and so has 10 - 8 = 2 bytes. For a `b` past the last block the result is zero or
// negative.
int64_t ObjectChecksums::block_length(int64_t b) const
{
    const int64_t end = (b + 1) * block_size;
    return (end < piece_size ? end : piece_size) - b * block_size;
}

std::string random_hex(size_t bytes)
{
    std::vector<unsigned char> random(bytes);
    size_t got = 0;
    while (got < bytes) {
        // One call may be interrupted or return fewer bytes than asked, so the loop goes on from
        // what it has.
        const ssize_t n = getrandom(random.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        got += size_t(n);
    }
    if (got < bytes) {
        // No kernel entropy (very old kernels): still distinct per run.
        std::random_device device;
        // All bytes are drawn again, including those getrandom did fill.
        for (unsigned char &byte : random) byte = static_cast<unsigned char>(device());
    }
    std::string text;
    char hex[3];
    for (unsigned char byte : random) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    return text;
}

ObjectIdentity new_identity(const struct stat &input)
{
    ObjectIdentity identity;
    // Sixteen bytes make the 32 hexadecimal digits that both parsers demand of an object id.
    identity.id = random_hex(16);
    identity.input_size = input.st_size;
    identity.mtime_seconds = input.st_mtim.tv_sec;
    identity.mtime_nanoseconds = input.st_mtim.tv_nsec;
    return identity;
}

namespace {

constexpr char kMagic[] = "vaskel checksums ";

// The name of a piece's line: its file's kind and number, unpadded.
std::string piece_label(int id, int k) { return id < k ? "k" + std::to_string(id + 1) : "m" + std::to_string(id - k + 1); }

// Padded to eight digits because parse_hex32 takes no other length, and the version 2 parser finds
// a line's CRC by counting back from its end.
std::string hex32(uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08" PRIx32, value);
    return text;
}

// Upper case is refused, as hex32 writes lower case only. After a failure `value` may hold part of
// the number.
bool parse_hex32(const std::string &text, uint32_t &value)
{
    if (text.size() != 8) return false;
    value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        value = value << 4 | uint32_t(digit);
    }
    return true;
}

// A decimal count as the writer prints it: digits only, no sign, no
// leading zero, small enough to hold.
bool parse_count(const std::string &text, int64_t &value)
{
    // "0" passes, "07" does not. Eighteen nines are below the int64_t limit of about 9.2 * 10^18,
    // so the loop cannot overflow.
    if (text.empty() || text.size() > 18 || (text[0] == '0' && text.size() > 1)) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// Splits at every single space, so two in a row give an empty word and upset the callers' word
// counts. An empty line gives one empty word: the result has at least one, and callers may read
// f[0] without asking.
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= line.size()) {
        size_t space = line.find(' ', start);
        if (space == std::string::npos) space = line.size();
        out.push_back(line.substr(start, space - start));
        start = space + 1;
    }
    return out;
}

// Splits off line after line of a text in which every line ends in '\n'.
class Lines {
public:
    explicit Lines(const std::string &text) : text_(text) {}
    // Text after the last '\n' is not handed out, and `line` keeps its old value when this returns
    // false.
    bool next(std::string &line)
    {
        const size_t end = text_.find('\n', at_);
        if (end == std::string::npos) return false;
        line = text_.substr(at_, end - at_);
        at_ = end + 1;
        return true;
    }
    size_t at() const { return at_; }

private:
    // A reference, so the text must outlive this object.
    const std::string &text_;
    size_t at_ = 0;
};

}  // namespace

namespace {

// The geometry of a checksum file: its copy of the metadata (already in
// parsed.metadata) and its block line ("block <bytes> pieces <count> bytes
// <bytes>", `name` in messages), checked against each other and against
// the `text_size` bytes of the file. Empty, or why not.
std::string read_geometry(const std::string &block_line, const std::string &name, size_t text_size,
                          ObjectChecksums &parsed, int64_t &pieces)
{
    Metadata meta;
    std::string why;
    if (!parse_metadata(parsed.metadata, meta, why)) return "its copy of the metadata is damaged: " + why;
    // Set before any piece line is read, because piece_label needs k to tell the two kinds of
    // piece apart.
    parsed.k = meta.k;
    parsed.m = meta.m;
    const std::vector<std::string> f = words(block_line);
    if (f.size() != 6 || f[0] != "block" || !parse_count(f[1], parsed.block_size) || parsed.block_size == 0 ||
        f[2] != "pieces" || !parse_count(f[3], pieces) || f[4] != "bytes" || !parse_count(f[5], parsed.piece_size))
        return name + " is not \"block <bytes> pieces <count> bytes <bytes>\"";
    if (parsed.block_size > kLargestChecksumBlock)
        return "its block of " + std::to_string(parsed.block_size) + " bytes is larger than any writer's (" +
               std::to_string(kLargestChecksumBlock) + ")";
    // The sum is made in int64_t, so a large k and m from the file cannot overflow int.
    if (meta.k <= 0 || meta.m <= 0 || pieces != int64_t(meta.k) + meta.m)
        return "it lists " + std::to_string(pieces) + " pieces, but its metadata has k " + std::to_string(meta.k) +
               " and m " + std::to_string(meta.m);
    if (parsed.piece_size != meta.size_per_split)
        return "its pieces have " + std::to_string(parsed.piece_size) + " bytes, but its metadata says " +
               std::to_string(meta.size_per_split);
    // Each checksum takes 9 bytes of the text, and each piece a line.
    if (pieces > int64_t(text_size) || parsed.blocks_per_piece() > int64_t(text_size) / 9 + 1)
        return "it has fewer checksums than its pieces have blocks";
    // Reached only after the bounds above, so a false count in the file cannot ask for a list
    // longer than the text itself. The inner lists stay empty until read_piece_line has counted a
    // line's words.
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
    // sizeof counts the terminating zero of kMagic, hence the - 1 here and below.
    if (text.compare(0, sizeof kMagic - 1, kMagic) != 0) return refuse("it is not a checksum file");
    Lines lines(text);
    std::string line;
    if (!lines.next(line)) return refuse("it is cut short: it has no checksum line");
    if (line != kMagic + std::string("1"))
        return refuse("it is of version \"" + line.substr(sizeof kMagic - 1) + "\", not 1");

    // Its own checksum first: past it every line is as the writer made it, so
    // a failure below is a writer's mistake or a forgery, not damage.
    const size_t last = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    if (text.empty() || text.back() != '\n' || last == std::string::npos)
        return refuse("it is cut short: it has no checksum line");
    const std::string tail = text.substr(last + 1, text.size() - last - 2);
    uint32_t recorded;
    if (tail.compare(0, 9, "checksum ") != 0 || !parse_hex32(tail.substr(9), recorded))
        return refuse("it is cut short or damaged: its last line is not \"checksum\" and 8 hexadecimal digits");
    // Covers everything up to and including the '\n' at `last`, but not the checksum line.
    if (crc32c(text.data(), int64_t(last + 1)) != recorded)
        return refuse("its own checksum fails: it is damaged or was edited");

    ObjectChecksums parsed;
    // The result needs no check: if nothing stands between the first line and the checksum line,
    // this reads the checksum line, which fails the test for "object".
    lines.next(line);
    std::vector<std::string> f = words(line);
    ObjectIdentity &id = parsed.identity;
    // For "12.000000005" the dot is at 2, the seconds are 12 and the nine digits after it are 5
    // nanoseconds.
    const size_t dot = f.size() == 6 ? f[5].find('.') : std::string::npos;
    if (f.size() != 6 || f[0] != "object" || f[1].size() != 32 || f[2] != "size" || f[4] != "mtime" ||
        dot == std::string::npos || !parse_count(f[3], id.input_size) ||
        !parse_count(f[5].substr(0, dot), id.mtime_seconds) || f[5].size() - dot - 1 != 9)
        return refuse("line 2 is not \"object <id> size <bytes> mtime <seconds.nanoseconds>\"");
    id.id = f[1];
    const std::string nanoseconds = f[5].substr(dot + 1);
    // parse_count refuses leading zeros, which padded nanoseconds usually have, so the digits are
    // checked here. Nine of them always fit std::stoll.
    if (nanoseconds.find_first_not_of("0123456789") != std::string::npos)
        return refuse("line 2 is not \"object <id> size <bytes> mtime <seconds.nanoseconds>\"");
    id.mtime_nanoseconds = std::stoll(nanoseconds);
    for (char c : id.id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return refuse("the object id is not hexadecimal");

    lines.next(line);
    if (line != "metadata") return refuse("line 3 is not \"metadata\"");
    const size_t copy_start = lines.at();
    for (int i = 0; i < 5; ++i)
        if (!lines.next(line)) return refuse("the metadata copy is cut short");
    // Cut from the text in one stretch, so the copy keeps its newlines.
    parsed.metadata = text.substr(copy_start, lines.at() - copy_start);
    lines.next(line);
    int64_t pieces = 0;
    if (const std::string why = read_geometry(line, "the line after the metadata", text.size(), parsed, pieces); !why.empty())
        return refuse(why);
    for (int piece = 0; piece < pieces; ++piece) {
        if (!lines.next(line)) return refuse("it ends before the line of piece " + piece_label(piece, parsed.k));
        if (const std::string why = read_piece_line(line, piece, parsed); !why.empty()) return refuse(why);
    }
    // The reader must now stand exactly where the checksum line starts; anything between is an
    // extra line.
    if (lines.at() != last + 1) return refuse("it has lines after the last piece");
    sums = std::move(parsed);
    return true;
}


// Version 2: every line checks itself ("<n> <text> <crc>", the CRC32C of
// what comes before it), and all lines are written twice, so that damage
// to one copy of a line leaves the other. Text is escaped: a byte below
// 0x20, 0x7f and '%' as %XX.
std::string escaped(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // '%' is escaped too, or a path holding the three characters %0A would come back with a
        // newline in it. An escaped newline keeps the text on one line.
        if (u < 0x20 || u == 0x7f || c == '%') {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", u);
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

bool unescaped(const std::string &text, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned value = 0;
        // Two characters must follow the '%': "a%4" is refused, since i is 1 and i + 2 reaches the
        // size, 3.
        if (i + 2 >= text.size() || std::sscanf(text.substr(i + 1, 2).c_str(), "%2X", &value) != 1) return false;
        out += char(value);
        i += 2;
    }
    return true;
}

// The lines of a version 2 file, without their numbers and CRCs.
std::vector<std::string> version_2_lines(const ObjectChecksums &sums)
{
    const ObjectIdentity &id = sums.identity;
    char line[256];
    std::vector<std::string> lines;
    std::snprintf(line, sizeof line, "object %s size %" PRId64 " mtime %" PRId64 ".%09" PRId64, id.id.c_str(),
                  id.input_size, id.mtime_seconds, id.mtime_nanoseconds);
    lines.push_back(line);
    lines.push_back("source " + escaped(sums.source));
    for (size_t start = 0; start < sums.metadata.size();) {
        const size_t end = sums.metadata.find('\n', start);
        // The newline is left out here and put back by parse_version_2 when it joins the metadata
        // lines.
        lines.push_back("metadata " + escaped(sums.metadata.substr(start, end - start)));
        start = end + 1;
    }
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

// Both sides count on this: piece lines start at number 9, and a metadata text of more or fewer
// than five lines would move the block line off number 8, where the parser looks for it.
constexpr size_t kHeaderLines = 8;  // object, source, five of metadata, block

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
    std::string line;
    while (lines.next(line)) {
        // The version line has no number and no CRC. If it is damaged it fails the test below and
        // counts as one damaged line.
        if (line == kMagic + std::to_string(kChecksumVersion)) continue;
        uint32_t crc = 0;
        const size_t space = line.find(' ');
        size_t n = 0;
        // Read from the end: eight digits, the space before them, and ahead of that the bytes the
        // CRC covers, line number included. The shortest line has 11 bytes: a one-digit number,
        // two spaces around an empty text and the CRC. A number has at most seven digits, so
        // std::stoul has no overflow to report.
        if (line.size() < 11 || line[line.size() - 9] != ' ' || !parse_hex32(line.substr(line.size() - 8), crc) ||
            crc32c(line.data(), int64_t(line.size() - 9)) != crc || space == std::string::npos || space > 7 ||
            line[0] == '0' || line.find_first_not_of("0123456789") != space) {
            ++damaged;
            continue;
        }
        n = size_t(std::stoul(line.substr(0, space)));
        const std::string body = line.substr(space + 1, line.size() - 9 - space - 1);
        // The first copy is kept. A second one with the same text only raises the count, which
        // later shows the lines that have lost a copy.
        const auto [at, inserted] = found.emplace(n, body);
        if (!inserted && at->second != body) conflicting.push_back(n);
        ++copies[n];
    }
    if (found.empty()) return refuse("it is not a checksum file");
    if (!conflicting.empty())
        return refuse("the two copies of its line " + std::to_string(conflicting[0]) + " disagree: it was edited");
    // The rest of a file that does not end in '\n' was not handed out by Lines, so it is counted
    // here.
    if (text.empty() || text.back() != '\n') ++damaged;  // cut short
    auto lost = [](size_t n) { return "line " + std::to_string(n) + " is damaged in both copies"; };
    // Without the header no piece line can be judged, so losing both copies of one of its lines is
    // fatal, unlike losing a piece line.
    for (size_t n = 1; n <= kHeaderLines; ++n)
        if (!found.count(n)) return refuse(lost(n));

    ObjectChecksums parsed;
    std::vector<std::string> f = words(found[1]);
    ObjectIdentity &id = parsed.identity;
    const size_t dot = f.size() == 6 ? f[5].find('.') : std::string::npos;
    if (f.size() != 6 || f[0] != "object" || f[1].size() != 32 || f[1].find_first_not_of("0123456789abcdef") != std::string::npos ||
        f[2] != "size" || f[4] != "mtime" || dot == std::string::npos || !parse_count(f[3], id.input_size) ||
        !parse_count(f[5].substr(0, dot), id.mtime_seconds) || f[5].size() - dot - 1 != 9 ||
        f[5].find_first_not_of("0123456789", dot + 1) != std::string::npos)
        return refuse("line 1 is not \"object <id> size <bytes> mtime <seconds.nanoseconds>\"");
    id.id = f[1];
    id.mtime_nanoseconds = std::stoll(f[5].substr(dot + 1));
    // The path is taken as all that follows the seven characters of "source ", not through
    // words(), because spaces are not escaped.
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
    // The map is ordered, so its last key is the highest line number found. With 6 pieces the
    // highest allowed is 8 + 6 = 14.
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
        if (const std::string why = read_piece_line(found[n], piece, parsed); !why.empty()) return refuse(why);
    }
    // A line found once has lost its other copy; one lost in both is not in `copies` and was
    // counted above. The same damage may count twice, which does no harm as only zero or not zero
    // matters.
    for (const auto &[n, count] : copies) damaged += count < 2 ? 1 : 0;
    parsed.damaged = damaged > 0;
    sums = std::move(parsed);
    return true;
}

}  // namespace

std::string format_checksums(const ObjectChecksums &sums)
{
    std::string copy;
    const std::vector<std::string> lines = version_2_lines(sums);
    for (size_t n = 0; n < lines.size(); ++n) {
        // The number is part of what the CRC covers, so a line whose number was damaged cannot
        // pass for another line.
        const std::string line = std::to_string(n + 1) + " " + lines[n];
        copy += line + " " + hex32(crc32c(line.data(), int64_t(line.size()))) + "\n";
    }
    // The copies follow each other whole instead of line by line, so the two copies of a line lie
    // a full set apart and one damaged stretch is less likely to hit both.
    return kMagic + std::to_string(kChecksumVersion) + "\n" + copy + copy;
}

bool parse_checksums(const std::string &text, ObjectChecksums &sums, std::string &error)
{
    // The newline is compared as well, so that a version such as 10 is not taken for 1.
    if (text.compare(0, sizeof kMagic - 1 + 2, kMagic + std::string("1\n")) == 0) return parse_version_1(text, sums, error);
    // A damaged first line is no reason to refuse lines that check
    // themselves; another version is named only when none does.
    if (parse_version_2(text, sums, error)) return true;
    // This must stay the exact wording parse_version_2 uses when no line checks itself; if only
    // one of the two is changed, another version is no longer named.
    if (error != "it is not a checksum file") return false;
    const std::string first = text.substr(0, text.find('\n'));
    if (first.compare(0, sizeof kMagic - 1, kMagic) == 0 && first != kMagic + std::to_string(kChecksumVersion))
        error = "it is of version \"" + first.substr(sizeof kMagic - 1) + "\", not 1 or " + std::to_string(kChecksumVersion);
    return false;
}

ChecksumWriter::ChecksumWriter(const ObjectIdentity &identity, const std::string &metadata, int64_t block_size,
                               const std::string &source)
{
    Metadata meta;
    std::string error;
    // Checked first because the sizes of all the lists below come from this metadata.
    if (!parse_metadata(metadata, meta, error) || meta.k <= 0 || meta.m <= 0 || block_size <= 0)
        raise_failure("Checksums for a metadata text that does not describe an object: %s", error.c_str());
    sums_.identity = identity;
    sums_.source = source;
    sums_.metadata = metadata;
    sums_.k = meta.k;
    sums_.m = meta.m;
    sums_.block_size = block_size;
    sums_.piece_size = meta.size_per_split;
    // Every checksum has its place from the start, so pieces may be added in any order or in
    // turns, as long as each one goes front to back.
    sums_.blocks.assign(size_t(sums_.pieces()), std::vector<uint32_t>(size_t(sums_.blocks_per_piece())));
    pieces_.resize(size_t(sums_.pieces()));
}

void ChecksumWriter::add(int id, int64_t offset, const char *bytes, int64_t size)
{
    if (id < 0 || id >= sums_.pieces()) raise_failure("Checksums of piece %d of an object of %d pieces", id, sums_.pieces());
    Piece &piece = pieces_[size_t(id)];
    // Bytes must follow on directly from those already added, with no gap or overlap, since a
    // running CRC cannot go back.
    if (offset != piece.done || size < 0 || offset + size > sums_.piece_size)
        raise_failure("Checksums of piece %d: %" PRId64 " bytes at %" PRId64 ", but %" PRId64 " of %" PRId64 " are done", id,
             size, offset, piece.done, sums_.piece_size);
    std::vector<uint32_t> &crcs = sums_.blocks[size_t(id)];
    // Each round takes the bytes up to the end of the current block. With blocks of 4 and pieces
    // of 10, adding 6 bytes at 0 closes block 0 and leaves 2 bytes of block 1 in `partial`; the
    // next call must start at 6 and first takes the 2 that are missing.
    while (size > 0) {
        const int64_t b = piece.done / sums_.block_size;
        const int64_t into = piece.done - b * sums_.block_size;
        const int64_t length = sums_.block_length(b);
        const int64_t n = size < length - into ? size : length - into;
        piece.partial = crc32c(bytes, n, piece.partial);
        bytes += n;
        size -= n;
        piece.done += n;
        // `length` is the true length of the block, so a short last block is closed here too and
        // needs no final call. Resetting to 0 starts the next block's checksum afresh.
        if (into + n == length) {
            crcs[size_t(b)] = piece.partial;
            piece.partial = 0;
        }
    }
}

std::string ChecksumWriter::text() const
{
    // A piece that is not whole would leave zeros in the places of its unfinished blocks, and
    // these would read as real checksums.
    for (int id = 0; id < sums_.pieces(); ++id)
        if (pieces_[size_t(id)].done != sums_.piece_size)
            raise_failure("Checksums of piece %d are not whole: %" PRId64 " of %" PRId64 " bytes", id,
                 pieces_[size_t(id)].done, sums_.piece_size);
    return format_checksums(sums_);
}

}  // namespace vaskel_tool
