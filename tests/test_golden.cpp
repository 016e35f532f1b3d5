// Golden vectors: bytes checked in, beside the run-time Jerasure oracle. The
// oracle moves with the Jerasure that Debian ships and with the tests' own
// reading of it; these do not. A change that alters the tools' bitmatrix, the
// coding bytes or what the encoder writes to disk fails here even where every
// engine still agrees with Jerasure, since objects already stored must stay
// readable.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "checksums.h"
#include "tool_runner.h"
#include "vaskel.h"

namespace {

namespace fs = std::filesystem;

// The same bytes on every machine: 0, 7, 14, ... mod 251.
std::vector<char> pattern_bytes(size_t size)
{
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = char((i * 7) % 251);
    return bytes;
}

std::string hex(uint32_t v)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

// The tools' bitmatrix, a row per line as hex of its k*w bits (column 0 the
// highest bit), and the CRC32C of each coding device of 4 stripes of the
// pattern (values Jerasure's jerasure_bitmatrix_encode gave for them too).
struct Golden {
    int k, m, w, packetsize;
    std::vector<std::string> rows;
    std::vector<std::string> coding_crcs;
};

std::string row_hex(const std::vector<int> &bits, int row, int columns)
{
    std::string text;
    for (int c0 = 0; c0 < columns; c0 += 4) {
        int nibble = 0;
        for (int c = c0; c < c0 + 4; ++c) nibble = nibble << 1 | (c < columns ? bits[size_t(row) * columns + c] : 0);
        text += "0123456789abcdef"[nibble];
    }
    return text;
}

const std::vector<Golden> goldens = {
    {3, 2, 4, 8, {"c7e", "2c1", "1e8", "8fc", "7cd", "c2b", "e15", "f8a"}, {"376b8d09", "b95194da"}},
    {4,
     2,
     8,
     16,
     {"407fa0d5", "a03fd0ea", "90e0c8a0", "880f4405", "04f80257", "02fc01ab", "01fe8055", "80ff40aa", "7f40d5a0",
      "3fa0ead0", "e090a0c8", "0f880544", "f8045702", "fc02ab01", "fe015580", "ff80aa40"},
     {"d2a29874", "92f7fe9d"}},
};

TEST(Golden, BitmatrixAndCodingBytes)
{
    for (const Golden &g : goldens) {
        SCOPED_TRACE("k " + std::to_string(g.k) + " m " + std::to_string(g.m) + " w " + std::to_string(g.w));
        std::vector<int> bits(size_t(g.m) * g.w * g.k * g.w);
        ASSERT_EQ(vaskel_cauchy_bitmatrix(g.k, g.m, g.w, bits.data()), 0);
        std::vector<std::string> rows;
        for (int r = 0; r < g.m * g.w; ++r) rows.push_back(row_hex(bits, r, g.k * g.w));
        EXPECT_EQ(rows, g.rows);

        const int64_t size = 4 * int64_t(g.w) * g.packetsize;
        std::vector<char> data = pattern_bytes(size_t(size * g.k));
        std::vector<std::vector<char>> coding(size_t(g.m), std::vector<char>(size_t(size)));
        std::vector<char *> data_ptrs, coding_ptrs;
        for (int i = 0; i < g.k; ++i) data_ptrs.push_back(data.data() + i * size);
        for (auto &c : coding) coding_ptrs.push_back(c.data());
        ASSERT_EQ(vaskel_encode(g.k, g.m, g.w, bits.data(), data_ptrs.data(), coding_ptrs.data(), size, g.packetsize),
                  0);
        std::vector<std::string> crcs;
        for (auto &c : coding) crcs.push_back(hex(vaskel_tool::crc32c(c.data(), size)));
        EXPECT_EQ(crcs, g.coding_crcs);
    }
}

// What the encoder writes for a file of 1000 pattern bytes, k 3 m 2 w 4
// packetsize 8: the metadata file whole, and every piece by its CRC32C.
TEST(Golden, EncodedObjectOnDisk)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vaskel_golden_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    std::vector<char> bytes = pattern_bytes(1000);
    vaskel_test::put((dir / "clip.raw").string(), std::string(bytes.begin(), bytes.end()));
    vaskel_test::ToolResult r = vaskel_test::run_tool(VASKEL_ENCODER_PATH, {"clip.raw", "3", "2", "4", "8"}, dir.string());
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(vaskel_test::slurp((dir / "Coding/clip_meta.txt").string()), "clip.raw\n352\n3 2 4 8 1056\n4\n1000\n");
    std::vector<std::string> crcs;
    for (const char *piece : {"k1", "k2", "k3", "m1", "m2"}) {
        std::string text = vaskel_test::slurp((dir / ("Coding/clip_" + std::string(piece) + ".raw")).string());
        crcs.push_back(std::string(piece) + " " + std::to_string(text.size()) + " " +
                       hex(vaskel_tool::crc32c(text.data(), int64_t(text.size()))));
    }
    EXPECT_EQ(crcs, (std::vector<std::string>{"k1 352 a47663b2", "k2 352 24f2baa2", "k3 352 e6d949a1",
                                              "m1 352 b857b1c2", "m2 352 b36f2593"}));
    fs::remove_all(dir);
}

}  // namespace
