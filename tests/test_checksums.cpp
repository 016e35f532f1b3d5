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
    return ~crc32_iscsi_base(reinterpret_cast<unsigned char *>(const_cast<char *>(bytes)), int(size), ~0u);
}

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
    meta.data_size = k * piece_size - 3 > 0 ? k * piece_size - 3 : 0;
    return format_metadata(meta);
}

ObjectIdentity identity()
{
    struct stat st {};
    st.st_size = 12345;
    st.st_mtim.tv_sec = 1766383635;
    st.st_mtim.tv_nsec = 7;
    return new_identity(st);
}

// Replaces the last line with the right checksum of everything before it,
// so that a test can forge a file that is damaged only where it says.
std::string resealed(std::string text)
{
    text.erase(text.rfind('\n', text.size() - 2) + 1);
    char line[32];
    std::snprintf(line, sizeof line, "checksum %08x\n", crc32c(text.data(), int64_t(text.size())));
    return text + line;
}

TEST(Crc32c, StandardCheckValueAndChaining)
{
    const std::string digits = "123456789";
    EXPECT_EQ(crc32c(digits.data(), 9), 0xe3069283u);  // the published check value of CRC32C
    EXPECT_EQ(crc32c(digits.data(), 0), 0u);
    std::mt19937 rng(3);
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
        const ObjectIdentity id = identity();
        ChecksumWriter writer(id, meta, s.block_size);
        std::vector<std::vector<char>> pieces(size_t(s.k + s.m), std::vector<char>(size_t(s.piece_size)));
        for (auto &piece : pieces)
            for (char &b : piece) b = char(rng());
        for (int p = 0; p < s.k + s.m; ++p)
            for (int64_t at = 0; at < s.piece_size;) {
                const int64_t n = std::min<int64_t>(s.piece_size - at, 1 + rng() % 5000);
                writer.add(p, at, pieces[size_t(p)].data() + at, n);
                at += n;
            }
        const std::string text = writer.text();

        ObjectChecksums sums;
        std::string error;
        ASSERT_TRUE(parse_checksums(text, sums, error)) << error << "\n" << text.substr(0, 2000);
        EXPECT_EQ(sums.identity.id, id.id);
        EXPECT_EQ(sums.identity.input_size, 12345);
        EXPECT_EQ(sums.identity.mtime_seconds, 1766383635);
        EXPECT_EQ(sums.identity.mtime_nanoseconds, 7);
        EXPECT_EQ(sums.metadata, meta);
        EXPECT_EQ(sums.k, s.k);
        EXPECT_EQ(sums.m, s.m);
        EXPECT_EQ(sums.piece_size, s.piece_size);
        EXPECT_EQ(sums.block_size, s.block_size);
        ASSERT_EQ(sums.blocks.size(), size_t(s.k + s.m));
        const int64_t blocks = (s.piece_size + s.block_size - 1) / s.block_size;
        for (int p = 0; p < s.k + s.m; ++p) {
            ASSERT_EQ(int64_t(sums.blocks[size_t(p)].size()), blocks);
            for (int64_t b = 0; b < blocks; ++b) {
                const uint32_t crc = reference_crc(pieces[size_t(p)].data() + sums.block_offset(b), sums.block_length(b));
                EXPECT_TRUE(sums.block_intact(p, b, crc)) << "piece " << p << " block " << b;
                EXPECT_FALSE(sums.block_intact(p, b, crc ^ 1u));
            }
        }
        EXPECT_EQ(format_checksums(sums), text);
    }
}

TEST(ChecksumWriter, TheTextReadsAsThePiecesAreNamed)
{
    const std::string meta = metadata_text(2, 1, 5);
    ChecksumWriter writer(identity(), meta, 4);
    for (int p = 0; p < 3; ++p) writer.add(p, 0, "abcde", 5);
    const std::string text = writer.text();
    const std::string a = "abcd", e = "e";
    char pieces[64];
    std::snprintf(pieces, sizeof pieces, " %08x %08x\n", crc32c(a.data(), 4), crc32c(e.data(), 1));
    EXPECT_EQ(text.rfind("vaskel checksums 1\nobject ", 0), 0u) << text;
    EXPECT_NE(text.find(" size 12345 mtime 1766383635.000000007\nmetadata\n" + meta +
                        "block 4 pieces 3 bytes 5\nk1" + pieces + "k2" + pieces + "m1" + pieces + "checksum "),
              std::string::npos)
        << text;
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
    const std::string meta = metadata_text(2, 1, 10);
    EXPECT_EQ(failure_of([&] {
                  ChecksumWriter w(identity(), meta, 4);
                  w.add(0, 0, "abcd", 4);
                  w.add(0, 5, "abcd", 4);
              }),
              "Checksums of piece 0: 4 bytes at 5, but 4 of 10 are done");
    EXPECT_EQ(failure_of([&] {
                  ChecksumWriter w(identity(), meta, 4);
                  w.add(0, 0, "abcd", 4);
                  w.add(0, 0, "abcd", 4);
              }),
              "Checksums of piece 0: 4 bytes at 0, but 4 of 10 are done");
    EXPECT_EQ(failure_of([&] {
                  ChecksumWriter w(identity(), meta, 4);
                  w.add(1, 0, "abcdefghijk", 11);
              }),
              "Checksums of piece 1: 11 bytes at 0, but 0 of 10 are done");
    EXPECT_EQ(failure_of([&] {
                  ChecksumWriter w(identity(), meta, 4);
                  w.add(0, 0, "abcdefghij", 10);
                  (void)w.text();
              }),
              "Checksums of piece 1 are not whole: 0 of 10 bytes");
}

TEST(NewIdentity, EveryObjectGetsItsOwnId)
{
    const ObjectIdentity a = identity(), b = identity();
    EXPECT_EQ(a.id.size(), 32u);
    EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos) << a.id;
    EXPECT_NE(a.id, b.id);
}

class ChecksumFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        meta = metadata_text(2, 1, 9);
        ChecksumWriter writer(identity(), meta, 4);
        for (int p = 0; p < 3; ++p) writer.add(p, 0, "abcdefghi", 9);
        good = writer.text();
    }

    void expect_refused(const std::string &text, const std::string &reason)
    {
        ObjectChecksums sums;
        sums.k = -7;
        std::string error;
        EXPECT_FALSE(parse_checksums(text, sums, error)) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << error;
        EXPECT_EQ(sums.k, -7) << "a refused file left values behind";
    }

    std::string meta, good;
};

// Any single flipped bit or lost tail is damage that its own checksum shows.
TEST_F(ChecksumFile, EveryFlippedBitAndEveryCutIsRefused)
{
    ObjectChecksums sums;
    std::string error;
    ASSERT_TRUE(parse_checksums(good, sums, error)) << error;
    for (size_t at = 0; at < good.size(); ++at)
        for (int bit = 0; bit < 8; ++bit) {
            std::string damaged = good;
            damaged[at] = char(damaged[at] ^ (1 << bit));
            ObjectChecksums out;
            EXPECT_FALSE(parse_checksums(damaged, out, error)) << "byte " << at << " bit " << bit;
        }
    for (size_t size = 0; size < good.size(); ++size) {
        ObjectChecksums out;
        EXPECT_FALSE(parse_checksums(good.substr(0, size), out, error)) << size << " bytes";
    }
}

TEST_F(ChecksumFile, DamagedOrForeignFilesAreRefusedWithTheReason)
{
    auto replaced = [this](const std::string &from, const std::string &to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return resealed(text);
    };
    expect_refused("", "it is not a checksum file");
    expect_refused(meta, "it is not a checksum file");
    expect_refused(replaced("checksums 1\n", "checksums 2\n"), "it is of version \"2\", not 1");
    std::string bad_sum = good;
    bad_sum[bad_sum.size() - 2] = bad_sum[bad_sum.size() - 2] == '0' ? '1' : '0';
    expect_refused(bad_sum, "its own checksum fails");
    expect_refused(good.substr(0, good.rfind("checksum ")), "its last line is not \"checksum\"");
    expect_refused(replaced(" size 12345", " size -1"), "line 2 is not \"object");
    expect_refused(replaced("metadata\n", "meta\n"), "line 3 is not \"metadata\"");
    expect_refused(replaced("\n4\n", "\n4\nextra\n"), "its copy of the metadata is damaged: line 5");
    expect_refused(replaced("block 4", "blocks 4"), "the line after the metadata is not");
    expect_refused(replaced("block 4", "block 0"), "the line after the metadata is not");
    expect_refused(replaced("9\n2 1 4 8 18\n", "9\n2 1 4 8\n"), "its copy of the metadata is damaged: line 3");
    expect_refused(replaced("pieces 3", "pieces 4"), "it lists 4 pieces, but its metadata has k 2 and m 1");
    expect_refused(replaced("bytes 9", "bytes 10"), "its pieces have 10 bytes, but its metadata says 9");
    expect_refused(replaced("\nk2 ", "\nk3 "), "the line of piece k2 is missing or out of order");
    const size_t m1 = good.find("\nm1 ");
    const std::string m1_line = good.substr(m1 + 1, good.find('\n', m1 + 1) - m1);
    expect_refused(replaced(m1_line, "m1 00000000\n"), "piece m1 has 1 checksums, not 3");
    expect_refused(replaced(m1_line, m1_line + m1_line), "it has lines after the last piece");
    expect_refused(replaced(m1_line, ""), "the line of piece m1 is missing or out of order");
    expect_refused(replaced(m1_line.substr(0, 4), "m1 0000000g"), "checksum 1 of piece m1 is not 8 hexadecimal");
}

}  // namespace
