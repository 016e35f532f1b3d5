// The checksum file of a coded object: CRC32C as the standard gives it, the
// streaming writer against a block-by-block reference, the text read back,
// and every damaged or foreign file refused with its reason.
#include <gtest/gtest.h>

#include <isa-l/crc.h>

#include <random>
#include <string>
#include <vector>

#include "checksums.h"
#include "coding_files.h"
#include "fail.h"

using namespace vaskel_tool;

namespace {

// The slow, obvious CRC32C: ISA-L's table-free base function, whole blocks.
uint32_t reference_crc(const char *bytes, int64_t size)
{
    // CRC32C starts from all ones and inverts its result at the end; the base function does
    // neither, so both are done here. It takes a non-const pointer and an int length, hence the
    // casts: a block must stay below 2 GiB.
    return ~crc32_iscsi_base(reinterpret_cast<unsigned char *>(const_cast<char *>(bytes)), int(size), ~0u);
}

// Formats the metadata of an object with k data and m coding pieces of piece_size bytes. The tests
// below rely on the derived sizes, so a change here shifts the literal lines and messages they
// expect.
std::string metadata_text(int k, int m, int64_t piece_size)
{
    Metadata meta;
    meta.argument = "in/clip.raw";
    meta.size_per_split = piece_size;
    meta.k = k;
    meta.m = m;
    meta.w = 4;
    meta.packetsize = 8;
    meta.data_bytes = k * piece_size;
    meta.w_argument = "4";
    // The input ends 3 bytes short of the padded data, so data_size and data_bytes differ and a
    // mix-up shows. With k 2 and pieces of 5 bytes that is 10 and 7; with k 2 and pieces of 1
    // byte, 2 - 3 is negative and becomes 0.
    meta.data_size = k * piece_size - 3 > 0 ? k * piece_size - 3 : 0;
    return format_metadata(meta);
}

// An identity of an input of `size` bytes: the data size its checksum
// file's metadata copy must give.
ObjectIdentity identity(int64_t size = 12345)
{
    // Size and time are fixed, so the tests can spell out "mtime 1766383635.000000007"; the 7
    // nanoseconds also check the padding to nine digits. The id still differs from call to call.
    struct stat st {};
    st.st_size = size;
    st.st_mtim.tv_sec = 1766383635;
    st.st_mtim.tv_nsec = 7;
    return new_identity(st);
}

// Takes the size from the metadata itself, so identity and metadata copy cannot disagree. Each
// call draws a new id: a test that compares ids must keep the one it passed to the writer.
ObjectIdentity identity_of(const std::string &meta)
{
    Metadata parsed;
    std::string error;
    // EXPECT rather than ASSERT, since ASSERT can only stand in a function that returns void.
    EXPECT_TRUE(parse_metadata(meta, parsed, error)) << error;
    return identity(parsed.data_size);
}

// A line of a version 2 file as its writer seals it: "<n> <body> <crc>".
std::string sealed(int n, const std::string &body)
{
    // The checksum covers the line number, the space and the body, but neither the space before
    // the checksum nor the newline. With the number covered, a line moved to another place no
    // longer matches its number.
    const std::string line = std::to_string(n) + " " + body;
    char crc[16];
    std::snprintf(crc, sizeof crc, " %08x\n", crc32c(line.data(), int64_t(line.size())));
    return line + crc;
}

// `text` with copy `copy` (0, 1, or -1 for both) of line n replaced by
// `replacement` (a whole line, or nothing).
std::string with_line(std::string text, int n, const std::string &replacement, int copy = -1)
{
    // The leading newline ties the number to the start of a line: "\n1 " does not match inside "11
    // m1". The version line has no number before it and is never matched.
    const std::string start = "\n" + std::to_string(n) + " ";
    size_t at = 0;
    for (int c = 0; c < 2; ++c) {
        at = text.find(start, at);
        if (at == std::string::npos) break;
        const size_t end = text.find('\n', at + 1);
        if (copy < 0 || copy == c) {
            // `at` is the newline before the line and `end` the one that closes it, so end - at
            // characters from at + 1 are the whole line with its newline. The replacement must
            // bring its own newline, or be empty to remove the line.
            text.replace(at + 1, end - at, replacement);
            // Leaves `at` on the newline that ends the replacement, so the next search finds the
            // second copy and not the line just put in. After an empty replacement it is still the
            // newline before the following line.
            at += replacement.size();
        } else {
            at = end;
        }
    }
    return text;
}

TEST(Crc32c, StandardCheckValueAndChaining)
{
    const std::string digits = "123456789";
    EXPECT_EQ(crc32c(digits.data(), 9), 0xe3069283u);  // the published check value of CRC32C
    // No bytes give 0, which is also the start value of a chain: the cut at 0 below passes this 0
    // on and must still reach the checksum of the whole.
    EXPECT_EQ(crc32c(digits.data(), 0), 0u);
    std::mt19937 rng(3);
    // 100003 is 3 more than a multiple of 8, so code that takes eight bytes at a time has a tail
    // to handle as well.
    std::vector<char> bytes(100003);
    for (char &b : bytes) b = char(rng());
    const uint32_t whole = reference_crc(bytes.data(), int64_t(bytes.size()));
    EXPECT_EQ(crc32c(bytes.data(), int64_t(bytes.size())), whole);
    for (int64_t cut : {int64_t(0), int64_t(1), int64_t(7), int64_t(4096), int64_t(100002)})
        EXPECT_EQ(crc32c(bytes.data() + cut, int64_t(bytes.size()) - cut, crc32c(bytes.data(), cut)), whole) << cut;
}

struct Shape {
    int k, m;
    int64_t piece_size, block_size;
};

// Pieces fed in random slices, as segments that do not line up with blocks
// would feed them, give the CRC32C of every block; the text reads back.
TEST(ChecksumWriter, SlicesOfAnyLengthGiveEveryBlocksCrc)
{
    // The fifth shape has 12293 bytes per piece: three full blocks and one of 5 bytes, so four
    // checksums.
    const Shape shapes[] = {
        {4, 2, 0, 4096},        // empty pieces: no blocks
        {2, 1, 1, 4096},        // one short block
        {3, 2, 4096, 4096},     // exactly one block
        {3, 2, 4097, 4096},     // a block and one byte
        {5, 3, 3 * 4096 + 5, 4096},
        {1, 1, 70000, kChecksumBlock},  // the tools' block size, one short block
    };
    std::mt19937 rng(11);
    for (const Shape &s : shapes) {
        SCOPED_TRACE(std::to_string(s.piece_size) + " bytes per piece");
        const std::string meta = metadata_text(s.k, s.m, s.piece_size);
        const ObjectIdentity id = identity_of(meta);
        ChecksumWriter writer(id, meta, s.block_size);
        std::vector<std::vector<char>> pieces(size_t(s.k + s.m), std::vector<char>(size_t(s.piece_size)));
        for (auto &piece : pieces)
            for (char &b : piece) b = char(rng());
        for (int p = 0; p < s.k + s.m; ++p)
            for (int64_t at = 0; at < s.piece_size;) {
                // Slices of 1 to 5000 bytes against blocks of 4096: some end inside a block,
                // others cross into the next. Each starts where the last one of its piece ended,
                // the order the writer insists on. Empty pieces are never added, yet text() must
                // take them as whole.
                const int64_t n = std::min<int64_t>(s.piece_size - at, 1 + rng() % 5000);
                writer.add(p, at, pieces[size_t(p)].data() + at, n);
                at += n;
            }
        const std::string text = writer.text();

        ObjectChecksums sums;
        std::string error;
        ASSERT_TRUE(parse_checksums(text, sums, error)) << error << "\n" << text.substr(0, 2000);
        EXPECT_EQ(sums.identity.id, id.id);
        EXPECT_EQ(sums.identity.input_size, id.input_size);
        EXPECT_EQ(sums.identity.mtime_seconds, 1766383635);
        EXPECT_EQ(sums.identity.mtime_nanoseconds, 7);
        EXPECT_EQ(sums.metadata, meta);
        EXPECT_EQ(sums.k, s.k);
        EXPECT_EQ(sums.m, s.m);
        EXPECT_EQ(sums.piece_size, s.piece_size);
        EXPECT_EQ(sums.block_size, s.block_size);
        ASSERT_EQ(sums.blocks.size(), size_t(s.k + s.m));
        // Rounds up: 4097 bytes give (4097 + 4095) / 4096 = 2 blocks, 4096 give 1, and 0 give
        // none.
        const int64_t blocks = (s.piece_size + s.block_size - 1) / s.block_size;
        for (int p = 0; p < s.k + s.m; ++p) {
            ASSERT_EQ(int64_t(sums.blocks[size_t(p)].size()), blocks);
            for (int64_t b = 0; b < blocks; ++b) {
                const uint32_t crc = reference_crc(pieces[size_t(p)].data() + sums.block_offset(b), sums.block_length(b));
                EXPECT_TRUE(sums.block_intact(p, b, crc)) << "piece " << p << " block " << b;
                // One wrong bit must be refused; without this check a block_intact that accepts
                // everything would pass.
                EXPECT_FALSE(sums.block_intact(p, b, crc ^ 1u));
            }
        }
        // Formatting what was parsed must give the same bytes, so no field is lost or changed on
        // the way through ObjectChecksums.
        EXPECT_EQ(format_checksums(sums), text);
    }
}

TEST(ChecksumWriter, TheTextReadsAsThePiecesAreNamed)
{
    const std::string meta = metadata_text(2, 1, 5);
    ChecksumWriter writer(identity_of(meta), meta, 4, "/home/u/in/clip%1.raw");
    for (int p = 0; p < 3; ++p) writer.add(p, 0, "abcde", 5);
    const std::string text = writer.text();
    const std::string a = "abcd", e = "e";
    char pieces[64];
    std::snprintf(pieces, sizeof pieces, " %08x %08x", crc32c(a.data(), 4), crc32c(e.data(), 1));
    std::string copy = sealed(2, "source /home/u/in/clip%251.raw") + sealed(3, "metadata in/clip.raw") +
                       sealed(4, "metadata 5") + sealed(5, "metadata 2 1 4 8 10") + sealed(6, "metadata 4") +
                       sealed(7, "metadata 7") + sealed(8, "block 4 pieces 3 bytes 5") +
                       sealed(9, std::string("k1") + pieces) + sealed(10, std::string("k2") + pieces) +
                       sealed(11, std::string("m1") + pieces);
    EXPECT_EQ(text.rfind("vaskel checksums 2\n1 object ", 0), 0u) << text;
    const size_t first = text.find(" size 7 mtime 1766383635.000000007 ");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.compare(text.find('\n', first) + 1, copy.size(), copy), 0) << text;
    EXPECT_EQ(text.substr(text.size() - copy.size()), copy) << "the second copy";
}

// The message of the Failure that `body` throws, or "" when it throws none.
template <typename Body>
std::string failure_of(Body body)
{
    try {
        body();
    } catch (const Failure &failure) {
        return failure.what();
    }
    return "";
}

TEST(ChecksumWriter, SkippedRepeatedOrUnfinishedSlicesAreCaught)
{
    // Pieces of 10 bytes. The four cases are a gap (byte 4 skipped), a slice given twice, a slice
    // one byte longer than the piece, and text() asked for while piece 1 has nothing.
    const std::string meta = metadata_text(2, 1, 10);
    EXPECT_EQ(failure_of([&] {
                  ChecksumWriter w(identity_of(meta), meta, 4);
                  w.add(0, 0, "abcd", 4);
                  w.add(0, 5, "abcd", 4);
              }),
              "Checksums of piece 0: 4 bytes at 5, but 4 of 10 are done");
    EXPECT_EQ(failure_of([&] {
                  ChecksumWriter w(identity_of(meta), meta, 4);
                  w.add(0, 0, "abcd", 4);
                  w.add(0, 0, "abcd", 4);
              }),
              "Checksums of piece 0: 4 bytes at 0, but 4 of 10 are done");
    EXPECT_EQ(failure_of([&] {
                  ChecksumWriter w(identity_of(meta), meta, 4);
                  w.add(1, 0, "abcdefghijk", 11);
              }),
              "Checksums of piece 1: 11 bytes at 0, but 0 of 10 are done");
    EXPECT_EQ(failure_of([&] {
                  ChecksumWriter w(identity_of(meta), meta, 4);
                  w.add(0, 0, "abcdefghij", 10);
                  (void)w.text();
              }),
              "Checksums of piece 1 are not whole: 0 of 10 bytes");
}

TEST(NewIdentity, EveryObjectGetsItsOwnId)
{
    // Both come from the same size and time, so the ids can differ only by something other than
    // the input's own data.
    const ObjectIdentity a = identity(), b = identity();
    EXPECT_EQ(a.id.size(), 32u);
    EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos) << a.id;
    EXPECT_NE(a.id, b.id);
}

// Holds one whole file, its metadata and its parsed values as the yardstick for damaged variants.
// Pieces of 9 bytes in blocks of 4 give three checksums each (4, 4 and 1 bytes). The three pieces
// have the same content, so their checksums are equal too.
class ChecksumFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        meta = metadata_text(2, 1, 9);
        ChecksumWriter writer(identity_of(meta), meta, 4, "/in/clip.raw");
        for (int p = 0; p < 3; ++p) writer.add(p, 0, "abcdefghi", 9);
        good = writer.text();
        std::string error;
        ASSERT_TRUE(parse_checksums(good, sums, error)) << error;
        EXPECT_FALSE(sums.damaged);
    }

    void expect_refused(const std::string &text, const std::string &reason)
    {
        ObjectChecksums out;
        // A value no file gives, to show that a refusal leaves the caller's object untouched.
        out.k = -7;
        std::string error;
        EXPECT_FALSE(parse_checksums(text, out, error)) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << error;
        EXPECT_EQ(out.k, -7) << "a refused file left values behind";
    }

    // What a damaged file still gives: the values of the whole one, and
    // that it is damaged; or a refusal. Never other values.
    void expect_same_or_refused(const std::string &text, const std::string &what)
    {
        ObjectChecksums out;
        std::string error;
        // Refusal is an accepted outcome here; a test that needs the file to be read must check
        // that itself, as the bit flips below do. What is read must be marked damaged, so `text`
        // must differ from the whole file.
        if (!parse_checksums(text, out, error)) return;
        EXPECT_TRUE(out.damaged) << what;
        EXPECT_EQ(out.identity.id, sums.identity.id) << what;
        EXPECT_EQ(out.source, sums.source) << what;
        EXPECT_EQ(out.metadata, sums.metadata) << what;
        EXPECT_EQ(out.block_size, sums.block_size) << what;
        ASSERT_EQ(out.blocks.size(), sums.blocks.size()) << what;
        for (size_t id = 0; id < sums.blocks.size(); ++id)
            if (out.has_line(int(id))) { EXPECT_TRUE(out.blocks[id] == sums.blocks[id]) << what << ", piece " << id; }
    }

    std::string meta, good;
    ObjectChecksums sums;
};

// Any single flipped bit is read past from the other copy; a file cut
// anywhere gives the same values or is refused.
TEST_F(ChecksumFile, EveryFlippedBitIsReadFromTheOtherCopy)
{
    // Covers separators, newlines and the version line as well as the values, so a flip may also
    // join two lines or split one.
    for (size_t at = 0; at < good.size(); ++at)
        for (int bit = 0; bit < 8; ++bit) {
            std::string damaged = good;
            damaged[at] = char(damaged[at] ^ (1 << bit));
            const std::string what = "byte " + std::to_string(at) + " bit " + std::to_string(bit);
            ObjectChecksums out;
            std::string error;
            EXPECT_TRUE(parse_checksums(damaged, out, error)) << what << ": " << error;
            expect_same_or_refused(damaged, what);
        }
    // The longest cut drops just the final newline, and even that must be noticed as damage.
    for (size_t size = 0; size < good.size(); ++size) expect_same_or_refused(good.substr(0, size), std::to_string(size) + " bytes");
    // The second copy whole, the first lost: still read.
    ObjectChecksums out;
    std::string error;
    // With a version line of 19 bytes and two equal copies of c bytes, the size is 19 + 2c; half
    // of it, rounded down, is 9 + c, and 10 more is the first byte of the second copy.
    EXPECT_TRUE(parse_checksums(good.substr(good.size() / 2 + 10), out, error)) << error;
}

TEST_F(ChecksumFile, DamagedOrForeignFilesAreRefusedWithTheReason)
{
    // Puts the new line in both copies with a valid checksum of its own. Otherwise the reader
    // would fall back on the other copy or reject the line as damaged, and the check on its
    // content would not be reached.
    auto line = [this](int n, const std::string &body) { return with_line(good, n, sealed(n, body)); };
    const std::string pieces_line = good.substr(good.find("\n8 ") + 1, good.find('\n', good.find("\n8 ") + 1) - good.find("\n8 "));
    expect_refused("", "it is not a checksum file");
    expect_refused(meta, "it is not a checksum file");
    expect_refused("vaskel checksums 3\nwhatever\n", "it is of version \"3\", not 1 or 2");
    expect_refused(line(1, "object 00 size 1 mtime 1.000000000"), "line 1 is not \"object");
    expect_refused(line(3, "meta in/clip.raw"), "line 3 is not \"metadata");
    expect_refused(line(5, "metadata 2 1 4 8"), "its copy of the metadata is damaged: line 3");
    expect_refused(line(8, "blocks 4 pieces 3 bytes 9"), "line 8 is not");
    expect_refused(line(8, "block 0 pieces 3 bytes 9"), "line 8 is not");
    // A crafted block size is refused before any product is formed of it.
    expect_refused(line(8, "block 461168601842738790 pieces 3 bytes 9"), "larger than any writer's");
    expect_refused(line(8, "block 4 pieces 4 bytes 9"), "it lists 4 pieces, but its metadata has k 2 and m 1");
    expect_refused(line(8, "block 4 pieces 3 bytes 10"), "its pieces have 10 bytes, but its metadata says 9");
    // k 2*10^9 in a file of a few hundred bytes: refused, not "out of memory".
    expect_refused(with_line(line(5, "metadata 2000000000 1 4 8 18000000000"), 8,
                             sealed(8, "block 4 pieces 2000000001 bytes 9")),
                   "it has fewer checksums than its pieces have blocks");
    expect_refused(line(10, "k3 00000000 00000000 00000000"), "the line of piece k2 is missing or out of order");
    // Three are due: 9 bytes in blocks of 4, rounded up.
    expect_refused(line(11, "m1 00000000"), "piece m1 has 1 checksums, not 3");
    expect_refused(line(11, "m1 0000000g 00000000 00000000"), "checksum 1 of piece m1 is not 8 hexadecimal");
    expect_refused(good + sealed(12, "m2 00000000"), "it has lines after the last piece");
    expect_refused(with_line(good, 9, sealed(9, "k1 00000000 00000000 00000000"), 1),
                   "the two copies of its line 9 disagree");
    (void)pieces_line;
}

// A piece line lost in both copies loses that piece's checksums only.
TEST_F(ChecksumFile, APieceLineLostInBothCopiesLosesThatPieceAlone)
{
    ObjectChecksums out;
    std::string error;
    ASSERT_TRUE(parse_checksums(with_line(good, 10, ""), out, error)) << error;
    EXPECT_TRUE(out.damaged);
    EXPECT_TRUE(out.has_line(0));
    EXPECT_FALSE(out.has_line(1));
    EXPECT_TRUE(out.has_line(2));
    EXPECT_TRUE(out.blocks[0] == sums.blocks[0] && out.blocks[2] == sums.blocks[2]);
    EXPECT_TRUE(sums.has_line(1)) << "a whole file has every line";
}

// Files of version 1, one checksum for the whole file, are read as before.
TEST_F(ChecksumFile, Version1FilesAreRead)
{
    // Built by hand: no line numbers, no second copy, no source line, and the metadata as plain
    // text. Size 15 is the data size of the fixture's metadata, 2 * 9 - 3.
    std::string v1 = "vaskel checksums 1\nobject " + sums.identity.id + " size 15 mtime 1766383635.000000007\nmetadata\n" +
                     meta + "block 4 pieces 3 bytes 9\n";
    for (const char *label : {"k1", "k2", "m1"}) {
        v1 += label;
        // Piece 0 stands for all three, whose bytes are the same.
        for (uint32_t crc : sums.blocks[0]) {
            char hex[16];
            std::snprintf(hex, sizeof hex, " %08x", crc);
            v1 += hex;
        }
        v1 += "\n";
    }
    char last[32];
    // Covers all text before this line, so it must be computed before the line is appended.
    std::snprintf(last, sizeof last, "checksum %08x\n", crc32c(v1.data(), int64_t(v1.size())));
    v1 += last;
    ObjectChecksums out;
    std::string error;
    ASSERT_TRUE(parse_checksums(v1, out, error)) << error;
    EXPECT_EQ(out.identity.id, sums.identity.id);
    EXPECT_EQ(out.source, "");
    EXPECT_EQ(out.metadata, meta);
    EXPECT_TRUE(out.blocks == sums.blocks);
    std::string damaged = v1;
    // The flip lands in the covered text, and with a single copy there is nothing to fall back on.
    damaged[v1.size() / 2] ^= 1;
    expect_refused(damaged, "its own checksum fails");
}

}  // namespace
