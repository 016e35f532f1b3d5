// vaskelDecoder on damaged objects: pieces, checksum and metadata files
// damaged, crafted or another object's. --verify names what it finds, and
// the repair gives back the input and the pieces byte for byte, or refuses
// and writes nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "checksums.h"
#include "decoder_scratch.h"

namespace fs = std::filesystem;
using namespace vaskel_test;

namespace {

// Without a checksum file to restore it from, as an object written before
// them has none, a damaged metadata file ends the run.
TEST_F(DecoderRefusal, DamagedMetadata)
{
    fs::remove(dir / "Coding/clip_checksums.txt");
    fs::remove(dir / "Coding/clip_k1.raw");  // so that a run that goes on would write
    const std::string good = original.at("clip_meta.txt");
    ASSERT_EQ(good, "clip.raw\n7520\n4 2 4 8 30080\n4\n30000\n");
    const struct {
        std::string text, message;
    } cases[] = {
        {"", "it has 0 lines, not 5"},
        {"clip.raw\n7520\n4 2 4 8 30080\n4\n", "it has 4 lines, not 5"},
        {good + "more\n", "it has 6 lines, not 5"},
        {"clip.raw\n7520\n4 2 4 8 30080\n4\n30000", "line 5 has no line end"},
        {"\n7520\n4 2 4 8 30080\n4\n30000\n", "line 1 (the file name) is empty"},
        {"clip.raw\n7520x\n4 2 4 8 30080\n4\n30000\n", "line 2 (bytes per device) is not an integer"},
        {"clip.raw\n7520\n4 2 4 8\n4\n30000\n", "line 3 is not five integers"},
        {"clip.raw\n7520\n4 2 4 8 30080 1\n4\n30000\n", "line 3 is not five integers"},
        {"clip.raw\n7520\n4 2 4 8 30080\n4\n\n", "line 5 (the data size) is not an integer"},
        // A CR cannot be seen, so it is named.
        {"clip.raw\r\n7520\r\n4 2 4 8 30080\r\n4\r\n30000\r\n",
         "line 2 (bytes per device) is not an integer: \"7520\\r\" (it ends in a carriage return, CR: the file has "
         "Windows line ends"},
        {"clip.raw\n7520\n4 2 4 8 30080\t\n4\n30000\n", "line 3 is not five integers \"k m w packetsize "
         "k*size_per_split\": \"4 2 4 8 30080\\t\"\n"},
        {"clip.raw\n7520\n4 0 4 8 30080\n4\n30000\n", "m (0) must be 1 or more"},
        {"clip.raw\n7520\n4 2 33 8 30080\n4\n30000\n", "w (33) must be 1 to 32"},
        {"clip.raw\n7520\n4 2 2 8 30080\n4\n30000\n", "k + m (6) devices do not fit in GF(2^2)"},
        {"clip.raw\n7520\n4 2 4 12 30080\n4\n30000\n", "packetsize (12) must be a positive multiple of 8"},
        {"clip.raw\n7000\n4 2 4 8 28000\n4\n30000\n", "the bytes per device (7000) are not a whole number of stripes of 32 bytes"},
        {"clip.raw\n7520\n4 2 4 8 30000\n4\n30000\n", "line 3 gives 30000 data bytes, but k * bytes per device is 30080"},
        {"clip.raw\n7520\n4 2 4 8 30080\n4\n30081\n", "the data size (30081) must be 0 to 30080"},
        // Geometries no encode can have made, refused before any of their
        // products is formed or anything is allocated.
        {"clip.raw\n0\n64 65536 32 8 0\n32\n0\n", "m (65536) makes the bitmatrix (m*w by k*w ints) 17179869184 bytes; at most 8191"},
        {"clip.raw\n0\n2147483647 2 8 256 0\n8\n0\n", "k + m (2147483649) must stay below 2^31"},
        {"clip.raw\n0\n2147483647 1 32 8 0\n32\n0\n", "k + m (2147483648) must stay below 2^31"},
        {"clip.raw\n0\n1 2147483646 32 8 0\n32\n0\n", "m (2147483646) makes the bitmatrix (m*w by k*w ints) 8796093014016 bytes"},
        {"in/other.raw\n7520\n4 2 4 8 30080\n4\n30000\n", "describes in/other.raw, not clip.raw"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        put(dir / "Coding/clip_meta.txt", c.text);
        expect_refused({"clip.raw"}, c.message);
    }
    fs::remove(dir / "Coding/clip_meta.txt");
    expect_refused({"clip.raw"}, "Unable to open the metadata file Coding/clip_meta.txt");
}

// One damaged byte range of one piece.
struct Harm {
    int id;  // device id
    int64_t offset, size;
};

struct IntegrityCase {
    const char *name;
    std::vector<Harm> harms;  // a size of 1 flips the byte; more overwrite the range
    bool repairable;
};

struct IntegrityGeometry {
    const char *name;
    std::vector<std::string> params;  // k m w packetsize
    size_t bytes;
    const char *engine;                // "" for the machine's choice
    std::vector<std::string> environment;
    bool every_piece;  // a flipped byte in each piece in turn, or in the first data and coding pieces
};

std::ostream &operator<<(std::ostream &os, const IntegrityGeometry &g) { return os << g.name; }

class DecoderIntegrity : public Scratch, public ::testing::WithParamInterface<IntegrityGeometry> {
protected:
    ToolResult run(std::vector<std::string> args, bool verify)
    {
        const IntegrityGeometry &g = GetParam();
        if (verify) args.insert(args.begin(), "--verify");
        if (*g.engine) args.push_back(g.engine);
        return decode_with(g.environment, args);
    }
};

// Pieces damaged in turn by a flipped byte (every piece in two geometries,
// a data and a coding piece in the slower others), then a whole block
// overwritten, pieces damaged at different offsets (which even m = 1
// repairs), and more damaged pieces in one stripe than m: --verify names
// each damaged block and gives the verdict, and the repair gives back the
// input and the pieces byte for byte, or refuses and writes nothing.
TEST_P(DecoderIntegrity, DamagedBlocksAreFoundAndRepaired)
{
    const IntegrityGeometry &g = GetParam();
    const std::string input = encoded_input("clip.raw", g.bytes, g.params);
    const std::map<std::string, std::string> original = coding();
    ASSERT_EQ(original.count("clip_checksums.txt"), 1u);
    const int k = std::stoi(g.params[0]), m = std::stoi(g.params[1]);
    const std::vector<std::string> pieces = piece_names("clip", ".raw", k, m);
    const int64_t size = int64_t(original.at(pieces[0]).size());
    const int64_t blocks = (size + kBlock - 1) / kBlock;
    ASSERT_GE(blocks, 2) << "each piece needs two blocks";
    ASSERT_TRUE(m > 1 || blocks >= 3) << "with m 1, three";

    std::vector<IntegrityCase> cases;
    for (int id = 0; id < k + m; ++id)
        if (g.every_piece || id == 0 || id == k) cases.push_back({"flipped byte", {{id, (id * 7919 + 1) % size, 1}}, true});
    cases.push_back({"whole block", {{0, kBlock, std::min(kBlock, size - kBlock)}}, true});
    cases.push_back({"last byte", {{k + m - 1, size - 1, 1}}, true});
    std::vector<Harm> spread, stacked;
    for (int id = 0; id <= m; ++id) {
        // Blocks 0 and 2: m + 1 pieces, never two in one block, nor in
        // blocks that one stripe spans.
        spread.push_back({id, (id % 2) * 2 * kBlock + 100, 1});
        stacked.push_back({id, 5000, 1});
    }
    if (m == 1) cases.push_back({"two pieces at different offsets", spread, true});
    cases.push_back({"m + 1 pieces in one stripe", stacked, false});

    for (const IntegrityCase &c : cases) {
        std::string label = c.name;
        for (const Harm &h : c.harms) label += " " + pieces[size_t(h.id)] + "@" + std::to_string(h.offset);
        SCOPED_TRACE(label);
        restore(original);
        std::map<int, std::set<int64_t>> damaged;  // blocks by device id
        for (const Harm &h : c.harms) {
            if (h.size == 1)
                flip_byte(dir / "Coding" / pieces[size_t(h.id)], h.offset);
            else
                overwrite(dir / "Coding" / pieces[size_t(h.id)], h.offset, h.size, unsigned(h.offset));
            damaged[h.id].insert(h.offset / kBlock);
        }
        const std::map<std::string, std::string> harmed = coding();

        const ToolResult v = run({"clip.raw"}, true);
        EXPECT_EQ(v.status, c.repairable ? 2 : 1) << v.out << v.err;
        for (int id = 0; id < k + m; ++id) {
            std::string expected = "Coding/" + pieces[size_t(id)] + ": ";
            if (damaged.count(id) == 0) {
                expected += "intact\n";
            } else {
                const std::set<int64_t> &b = damaged[id];
                expected += "damaged: block" + std::string(b.size() > 1 ? "s " : " ");
                for (int64_t x : b) expected += (x == *b.begin() ? "" : ", ") + std::to_string(x);
                expected += " of " + std::to_string(blocks) + (b.size() == 1 ? " fails its checksum\n" : " fail their checksums\n");
            }
            EXPECT_NE(v.out.find(expected), std::string::npos) << expected << v.out;
        }
        EXPECT_NE(v.out.find(c.repairable ? "Object clip.raw: repairable\n" : "Object clip.raw: beyond repair: at bytes "),
                  std::string::npos)
            << v.out;
        EXPECT_TRUE(coding() == harmed) << "--verify wrote";

        const ToolResult r = run({"clip.raw"}, false);
        std::map<std::string, std::string> after = coding();
        if (!c.repairable) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("; with m " + std::to_string(m) + " at most " + std::to_string(m) +
                                 " can be rebuilt. Nothing was written."),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(after == harmed) << "a refused repair wrote";
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto &[id, b] : damaged)
            EXPECT_NE(r.err.find("Repaired Coding/" + pieces[size_t(id)] + ": damaged: "), std::string::npos) << r.err;
        EXPECT_TRUE(after["clip_decoded.raw"] == input);
        after.erase("clip_decoded.raw");
        EXPECT_TRUE(after == original) << "the pieces are not as encoded";
    }
    restore(original);
    const ToolResult v = run({"clip.raw"}, true);
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("Object clip.raw: intact\n"), std::string::npos) << v.out;
}

// Pieces of two blocks and a little (three where m is 1); segments that do not line up with the
// blocks make the reader finish a block from the file and the writer check
// a rebuilt block across two segments.
INSTANTIATE_TEST_SUITE_P(
    Geometries, DecoderIntegrity,
    ::testing::Values(
        IntegrityGeometry{"k3_m2_w4", {"3", "2", "4", "8"}, 3 * (2 * kBlock + 4000), "", {}, true},
        IntegrityGeometry{"k2_m1_w8_segments_across_blocks", {"2", "1", "8", "16"}, 2 * (2 * kBlock + 512), "",
                          {"VASKEL_SEGMENT_BYTES=300000"}, true},
        IntegrityGeometry{"k3_m1_w31_stripes_across_blocks", {"3", "1", "31", "8"}, 3 * (2 * kBlock + 248 * 9), "",
                          {"VASKEL_SEGMENT_BYTES=200000"}, false},
        IntegrityGeometry{"k4_m2_gm_engine", {"4", "2", "4", "8"}, 4 * (kBlock + 4096), "gm",
                          {"VASKEL_SEGMENT_BYTES=1"}, false}),
    [](const ::testing::TestParamInfo<IntegrityGeometry> &info) { return std::string(info.param.name); });

// A checksum file that is damaged, missing or another object's: the pieces
// are checked by their parity instead, the input comes back, and the repair
// writes a checksum file of the pieces anew. A metadata file that is missing,
// damaged or edited to other self-consistent values: the checksum file's
// copy is used and written back.
TEST_F(DecoderRefusal, ChecksumAndMetadataFilesAreCheckedAgainstEachOther)
{
    const std::string sums = original.at("clip_checksums.txt");
    std::string damaged_sums = sums;
    damaged_sums[damaged_sums.size() / 2] ^= 1;
    // Another object of the same name and geometry, from other bytes.
    const fs::path other = dir / "other";
    fs::create_directory(other);
    std::mt19937 rng(99);
    const std::vector<char> other_bytes = random_bytes(30000, rng);
    put(other / "clip.raw", std::string(other_bytes.begin(), other_bytes.end()));
    ASSERT_EQ(run_tool(VASKEL_ENCODER_PATH, {"clip.raw", "4", "2", "4", "8"}, other.string()).status, 0);
    const std::string foreign = slurp(other / "Coding/clip_checksums.txt");
    ASSERT_NE(foreign, sums);
    // And one of another geometry, whose pieces would have other sizes.
    fs::remove_all(other / "Coding");
    ASSERT_EQ(run_tool(VASKEL_ENCODER_PATH, {"clip.raw", "2", "1", "8", "16"}, other.string()).status, 0);
    const std::string foreign_geometry = slurp(other / "Coding/clip_checksums.txt");

    const std::string meta = original.at("clip_meta.txt");
    const struct {
        const char *name, *file, *bytes;  // bytes nullptr: the file removed
        int verify_status;
        const char *found;  // in --verify's report and the repair's messages
    } cases[] = {
        {"checksums damaged", "clip_checksums.txt", damaged_sums.c_str(), 2,
         "Coding/clip_checksums.txt: a line is damaged in one of its two copies; the other is used"},
        {"checksums missing", "clip_checksums.txt", nullptr, 0, "Coding/clip_checksums.txt: it is missing"},
        {"checksums of another object", "clip_checksums.txt", foreign.c_str(), 2,
         "Coding/clip_checksums.txt: it belongs to another object: the first block of no piece matches it"},
        {"checksums of another geometry", "clip_checksums.txt", foreign_geometry.c_str(), 2,
         "Coding/clip_checksums.txt: it belongs to another object: none of its pieces is here, and "
         "Coding/clip_meta.txt describes others"},
        {"metadata missing", "clip_meta.txt", nullptr, 2, "Coding/clip_meta.txt: it is missing"},
        {"metadata damaged", "clip_meta.txt", "clip.raw\n7520\n4 2 4\n", 2,
         "Coding/clip_meta.txt: it has 3 lines, not 5"},
        {"metadata edited", "clip_meta.txt", "clip.raw\n7520\n2 4 4 8 15040\n4\n15000\n", 2,
         "Coding/clip_meta.txt: it disagrees with the copy in Coding/clip_checksums.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        restore(original);
        fs::remove(dir / "Coding/clip_m2.raw");  // something to rebuild too
        if (c.bytes == nullptr)
            fs::remove(dir / "Coding" / c.file);
        else
            put(dir / "Coding" / c.file, c.bytes);
        const std::map<std::string, std::string> before = coding();

        const ToolResult v = decode({"--verify", "clip.raw"});
        EXPECT_EQ(v.status, c.verify_status == 0 ? 2 : c.verify_status) << v.out << v.err;  // m2 is missing
        EXPECT_NE(v.out.find(c.found), std::string::npos) << v.out;
        EXPECT_NE(v.out.find("Coding/clip_m2.raw: missing\n"), std::string::npos) << v.out;
        EXPECT_TRUE(coding() == before) << "--verify wrote";

        const ToolResult r = decode({"clip.raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.found), std::string::npos) << r.err;
        std::map<std::string, std::string> after = coding();
        EXPECT_TRUE(after["clip_decoded.raw"] == input);
        EXPECT_EQ(after["clip_meta.txt"], meta);
        EXPECT_TRUE(after["clip_m2.raw"] == original.at("clip_m2.raw"));
        for (const auto &[name, bytes] : original)
            if (name != "clip_checksums.txt") { EXPECT_TRUE(after[name] == bytes) << name; }
        if (std::string(c.file) == "clip_meta.txt" || std::string(c.name) == "checksums damaged") {
            EXPECT_TRUE(after["clip_checksums.txt"] == sums);
            if (std::string(c.name) == "checksums damaged") {
                EXPECT_NE(r.err.find("Wrote Coding/clip_checksums.txt anew: one copy of a line was damaged"),
                          std::string::npos)
                    << r.err;
            }
        } else {
            // Written anew from pieces that pass their parity: the same
            // checksums under a new identity.
            EXPECT_NE(r.err.find("Wrote Coding/clip_checksums.txt anew: the pieces pass their parity"),
                      std::string::npos)
                << r.err;
            // Lines 3 on (metadata, block, pieces) of the first copy.
            auto from_line_3 = [](const std::string &text) {
                const size_t start = text.find("\n3 metadata ");
                return text.substr(start, text.find("\n1 object ", start) - start);
            };
            EXPECT_EQ(from_line_3(after["clip_checksums.txt"]), from_line_3(sums));
        }
        const ToolResult again = decode({"--verify", "clip.raw"});
        EXPECT_EQ(again.status, 0) << again.out << again.err;
    }
}

// Objects written before checksums: a stripe whose parity fails is put down
// to the one piece that explains it, with at least two parity equations
// left; with fewer, or when no single piece explains it, nothing is written.
TEST_F(DecoderRun, WithoutChecksumsTheParityFindsTheDamagedPiece)
{
    const struct {
        const char *name;
        std::vector<std::string> params;
        std::vector<int> lost;
        std::vector<std::pair<int, int64_t>> flips;  // device id, offset
        bool repairable;
        const char *message;
    } cases[] = {
        {"data piece, m 2", {"3", "2", "4", "8"}, {}, {{1, 777}}, true, "damaged: block 0 of 1 fails the parity"},
        {"coding piece, m 2", {"3", "2", "4", "8"}, {}, {{4, 6000}}, true, "damaged: block 0 of 1 fails the parity"},
        {"the first and the last byte of pieces", {"3", "2", "4", "8"}, {}, {{0, 0}, {2, 6687}}, true,
         "fails the parity"},
        {"two stripes, two pieces", {"3", "2", "4", "8"}, {}, {{0, 40}, {2, 5000}}, true, "fails the parity"},
        {"a piece lost and one damaged, m 3", {"3", "3", "4", "8"}, {5}, {{0, 333}}, true, "fails the parity"},
        {"m 1", {"3", "1", "4", "8"}, {}, {{0, 10}}, false,
         "the parity fails, and without checksums one parity equation cannot tell which piece is damaged"},
        {"one lost, m 2", {"3", "2", "4", "8"}, {3}, {{0, 10}}, false,
         "the parity fails, and without checksums one parity equation cannot tell which piece is damaged"},
        {"two pieces in one stripe, m 2", {"3", "2", "4", "8"}, {}, {{0, 10}, {1, 12}}, false,
         "the parity fails, and no single piece explains it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "Coding");
        const std::string input = encoded_input("clip.raw", 20000, c.params);
        fs::remove(dir / "Coding/clip_checksums.txt");
        const std::map<std::string, std::string> original = coding();
        const int k = std::stoi(c.params[0]), m = std::stoi(c.params[1]);
        const std::vector<std::string> pieces = piece_names("clip", ".raw", k, m);
        for (int id : c.lost) fs::remove(dir / "Coding" / pieces[size_t(id)]);
        for (const auto &[id, offset] : c.flips) flip_byte(dir / "Coding" / pieces[size_t(id)], offset);
        const std::map<std::string, std::string> harmed = coding();

        const ToolResult v = decode({"--verify", "clip.raw"});
        EXPECT_EQ(v.status, c.repairable ? 2 : 1) << v.out << v.err;
        EXPECT_NE(v.out.find(c.message), std::string::npos) << v.out;
        const ToolResult r = decode({"clip.raw"});
        std::map<std::string, std::string> after = coding();
        if (!c.repairable) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(std::string(c.message) + ". Nothing was written."), std::string::npos) << r.err;
            EXPECT_TRUE(after == harmed);
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(after["clip_decoded.raw"] == input);
        for (const auto &[name, bytes] : original) EXPECT_TRUE(after[name] == bytes) << name;
        EXPECT_EQ(after.count("clip_checksums.txt"), 1u);  // the repair gives it checksums
    }
}


class DecoderAdversary : public Scratch {};

// An intact checksum file is believed though no piece's first block matches
// it: with k1 lost and k2 and m1 damaged in block 0, nothing can rebuild the
// object, and nothing is written back.
TEST_F(DecoderAdversary, AnIntactChecksumFileIsBelievedWhateverThePiecesHold)
{
    encoded_input("clip.raw", 5000, {"2", "1"});
    fs::remove(dir / "Coding/clip_k1.raw");
    flip_byte(dir / "Coding/clip_k2.raw", 100);
    flip_byte(dir / "Coding/clip_m1.raw", 200);
    const auto before = coding();
    const ToolResult v = decode({"--verify", "clip.raw"});
    EXPECT_EQ(v.status, 1) << v.out;
    EXPECT_NE(v.out.find("Coding/clip_checksums.txt: intact"), std::string::npos) << v.out;
    const ToolResult r = decode({"clip.raw"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Nothing was written"), std::string::npos) << r.err;
    EXPECT_TRUE(coding() == before);
}

// A piece of another object of the same geometry, with its lines of that
// object's checksum file: it passes its checksums, so only the check of
// what is rebuilt from it can tell, and the decode must refuse rather than
// write k1 rebuilt wrong.
TEST_F(DecoderAdversary, APieceOfAnotherObjectWithItsOwnChecksumsIsRefused)
{
    encoded_input("clip.raw", 30000, {"4", "2", "4", "8"});
    const auto whole = coding();
    std::mt19937 rng(7);
    const std::vector<char> other_bytes = random_bytes(30000, rng);
    fs::create_directory(dir / "other");
    put(dir / "other/clip.raw", std::string(other_bytes.begin(), other_bytes.end()));
    const ToolResult other = encode({"--coding-dir", "other/Coding", "other/clip.raw", "4", "2", "4", "8"});
    ASSERT_EQ(other.status, 0) << other.err;
    const std::string other_sums = slurp(dir / "other/Coding/clip_checksums.txt");
    auto line_of_k2 = [](const std::string &sums) {
        const size_t at = sums.find(" k2 ");
        const size_t start = sums.rfind('\n', at) + 1;
        return sums.substr(start, sums.find('\n', at) - start);
    };
    const std::string ours = line_of_k2(whole.at("clip_checksums.txt")), theirs = line_of_k2(other_sums);
    ASSERT_NE(ours, theirs);
    ASSERT_EQ(ours.substr(0, ours.find(' ')), theirs.substr(0, theirs.find(' ')));  // the same line number
    std::string sums = whole.at("clip_checksums.txt");
    for (size_t at = sums.find(ours); at != std::string::npos; at = sums.find(ours, at + 1))
        sums.replace(at, ours.size(), theirs);  // both copies
    put(dir / "Coding/clip_checksums.txt", sums);
    put(dir / "Coding/clip_k2.raw", slurp(dir / "other/Coding/clip_k2.raw"));
    fs::remove(dir / "Coding/clip_k1.raw");
    const auto before = coding();
    const ToolResult r = decode({"clip.raw"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("still fails its own"), std::string::npos) << r.err;
    EXPECT_TRUE(coding() == before);
}

// One bad byte in the checksum file costs nothing: with a piece lost and
// another damaged (k 3, m 1), the damage is still found and refused; with
// the size digit of the metadata file flipped, the copy's size is used.
TEST_F(DecoderAdversary, AChecksumFileWithABadByteStillProvesItsOtherLines)
{
    const std::string input = encoded_input("clip.raw", 30000, {"3", "1", "4", "8"});
    const auto whole = coding();
    flip_byte(dir / "Coding/clip_checksums.txt", 40);
    fs::remove(dir / "Coding/clip_k1.raw");
    flip_byte(dir / "Coding/clip_k2.raw", 10);
    const ToolResult refused = decode({"clip.raw"});
    EXPECT_EQ(refused.status, 1) << refused.err;

    restore(whole);
    flip_byte(dir / "Coding/clip_checksums.txt", int64_t(whole.at("clip_checksums.txt").size()) - 20);
    std::string meta = whole.at("clip_meta.txt");
    meta[meta.size() - 2] = meta[meta.size() - 2] == '1' ? '2' : '1';  // the last digit of the data size
    put(dir / "Coding/clip_meta.txt", meta);
    const ToolResult r = decode({"clip.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(dir / "Coding/clip_decoded.raw") == input);
    EXPECT_EQ(slurp(dir / "Coding/clip_meta.txt"), whole.at("clip_meta.txt"));
    EXPECT_TRUE(slurp(dir / "Coding/clip_checksums.txt") == whole.at("clip_checksums.txt"));
}

// With both copies of k1's line lost, the other lines still prove their
// pieces: k1 is rebuilt from them, and the checksum file written whole.
TEST_F(DecoderAdversary, APieceWhoseChecksumsAreLostIsRebuiltFromTheOthers)
{
    const std::string input = encoded_input("clip.raw", 30000, {"4", "2", "4", "8"});
    const auto whole = coding();
    std::string sums = whole.at("clip_checksums.txt");
    for (size_t at = sums.find("\n9 k1 "); at != std::string::npos; at = sums.find("\n9 k1 ", at + 1))
        sums[at + 8] ^= 1;  // both copies of the line of k1
    put(dir / "Coding/clip_checksums.txt", sums);
    flip_byte(dir / "Coding/clip_k1.raw", 7);  // damage nothing could find
    const ToolResult v = decode({"--verify", "clip.raw"});
    EXPECT_EQ(v.status, 2) << v.out;
    EXPECT_NE(v.out.find("Coding/clip_k1.raw: unchecked: its line of the checksum file is damaged in both copies"),
              std::string::npos)
        << v.out;
    const ToolResult r = decode({"clip.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(dir / "Coding/clip_decoded.raw") == input);
    EXPECT_TRUE(coding() == [&] {
        auto expected = whole;
        expected["clip_decoded.raw"] = input;
        return expected;
    }());
}

// A block size whose products overflow, with lines that check themselves:
// the checksum file is refused, the parity checks the pieces instead, and
// the bytes come back (they came back as zeros with status 0).
TEST_F(DecoderAdversary, ACraftedBlockSizeIsRefused)
{
    const std::string input = encoded_input("clip.raw", 30000, {"4", "2", "4", "8"});
    const std::string sums = slurp(dir / "Coding/clip_checksums.txt");
    put(dir / "Coding/clip_checksums.txt", with_sealed_line(sums, 8, "block 461168601842738790 pieces 6 bytes 7520"));
    const ToolResult v = decode({"--verify", "clip.raw"});
    EXPECT_EQ(v.status, 2) << v.out;
    EXPECT_NE(v.out.find("larger than any writer's"), std::string::npos) << v.out;
    const ToolResult r = decode({"clip.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(dir / "Coding/clip_decoded.raw") == input);
}

// b/clip.raw's object is not restored as a/clip.raw's without --any-path.
TEST_F(DecoderAdversary, AnObjectRecordedFromAnotherPathIsRefused)
{
    const std::string b = encoded_input("b/clip.raw", 3000, {"2", "1"});
    fs::create_directories(dir / "a");
    const auto before = coding();
    const ToolResult r = decode({"a/clip.raw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Coding/clip_meta.txt holds the object encoded from " + (dir / "b/clip.raw").string() +
                         ", not from a/clip.raw. Nothing was written."),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(coding() == before);
    const ToolResult anyway = decode({"--any-path", "a/clip.raw"});
    ASSERT_EQ(anyway.status, 0) << anyway.err;
    EXPECT_TRUE(slurp(dir / "Coding/clip_decoded.raw") == b);
    // The object's own path, given another way, is its own.
    EXPECT_EQ(decode({"./b/../b/clip.raw"}).status, 0);
}

// Nothing left to check with: no checksum file, m 1 and a piece lost. The
// bytes come back with status 0 and "unchecked:", and the rebuilt piece is
// not written back.
TEST_F(DecoderAdversary, AnUncheckedDecodeSaysSoAndWritesNoPieceBack)
{
    const std::string input = encoded_input("clip.raw", 3000, {"2", "1"});
    fs::remove(dir / "Coding/clip_checksums.txt");
    fs::remove(dir / "Coding/clip_k1.raw");
    const ToolResult v = decode({"--verify", "clip.raw"});
    EXPECT_NE(v.out.find("Object clip.raw: unchecked: "), std::string::npos) << v.out;
    const ToolResult r = decode({"clip.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("unchecked: "), std::string::npos) << r.err;
    EXPECT_TRUE(slurp(dir / "Coding/clip_decoded.raw") == input);
    EXPECT_FALSE(fs::exists(dir / "Coding/clip_k1.raw"));
    EXPECT_FALSE(fs::exists(dir / "Coding/clip_checksums.txt"));
}

// b/clip.raw's object is not overwritten by a/clip.raw's encode, whichever
// copy of the record is left: the metadata file, its copy in the checksum
// file; and a record whose line 1 cannot be read names no one.
TEST_F(DecoderAdversary, TheSameBaseNameIsRefusedOnEveryCopyOfTheRecord)
{
    encoded_input("b/clip.raw", 3000, {"4", "2"});
    std::mt19937 rng(5);
    const std::vector<char> a = random_bytes(3000, rng);
    fs::create_directories(dir / "a");
    put(dir / "a/clip.raw", std::string(a.begin(), a.end()));
    const auto whole = coding();
    const std::string meta = whole.at("clip_meta.txt");
    const struct {
        const char *name;
        bool remove_metadata;
        const char *metadata;  // written instead, when not null
        const char *message;
    } cases[] = {
        {"metadata file", false, nullptr, "Coding/clip_meta.txt holds the object encoded from b/clip.raw"},
        {"checksum file's copy", true, nullptr, "Coding/clip_checksums.txt holds the object encoded from b/clip.raw"},
        {"empty line 1", false, "\n2048\n4 2 8 256 8192\n\n3000\n",
         "Coding/clip_checksums.txt holds the object encoded from b/clip.raw"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        restore(whole);
        if (c.remove_metadata) fs::remove(dir / "Coding/clip_meta.txt");
        if (c.metadata) put(dir / "Coding/clip_meta.txt", c.metadata);
        const auto before = coding();
        const ToolResult r = encode({"a/clip.raw", "4", "2"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(coding() == before);
    }
    // With no copy left that can be read, the object names no one.
    restore(whole);
    put(dir / "Coding/clip_meta.txt", "\n");
    fs::remove(dir / "Coding/clip_checksums.txt");
    const ToolResult r = encode({"a/clip.raw", "4", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("holds an object whose file name cannot be read from it"), std::string::npos) << r.err;
    (void)meta;
}

// A killed run's temporaries lie where no piece can: encoding syslog.1,
// then syslog_k1.gz (whose temporaries were syslog_k1.<n>), keeps
// Coding/syslog_k1.1, a piece of the first.
TEST_F(DecoderAdversary, TemporariesTakeNoObjectsName)
{
    const std::string first = encoded_input("syslog.1", 3000, {"2", "1"});
    const std::string piece = slurp(dir / "Coding/syslog_k1.1");
    encoded_input("syslog_k1.gz", 3000, {"2", "1"});
    EXPECT_TRUE(slurp(dir / "Coding/syslog_k1.1") == piece);
    const ToolResult r = decode({"--verify", "syslog.1"});
    EXPECT_EQ(r.status, 0) << r.out;
}

// What is not a regular file is refused at once, by both tools: a FIFO
// (which blocked both in open() forever), /dev/zero (read up to 1 GiB), a
// symbolic link where the lock is created (which made the file it names).
TEST_F(DecoderAdversary, OnlyRegularFilesAreOpened)
{
    encoded_input("clip.raw", 3000, {"2", "1"});
    const auto whole = coding();
    auto within = [this](const char *tool, const std::vector<std::string> &args) {
        std::vector<std::string> all{"20", tool};
        all.insert(all.end(), args.begin(), args.end());
        return run_tool("/usr/bin/timeout", all, dir.string());
    };
    const struct {
        const char *file;
        const char *kind;  // fifo, zero
        const char *message;
    } cases[] = {
        {"clip_meta.txt", "fifo", "Coding/clip_meta.txt: it is a pipe"},
        {"clip_checksums.txt", "fifo", "Coding/clip_checksums.txt: it is a pipe"},
        {"clip_checksums.txt", "zero", "Coding/clip_checksums.txt: it is a character device"},
        {"clip.lock", "fifo", "Coding/clip.lock: it is a pipe"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.kind);
        restore(whole);
        const fs::path path = dir / "Coding" / c.file;
        fs::remove(path);
        if (std::string(c.kind) == "fifo")
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else
            fs::create_symlink("/dev/zero", path);
        for (const char *tool : {VASKEL_DECODER_PATH, VASKEL_ENCODER_PATH}) {
            const bool encoder = tool == std::string(VASKEL_ENCODER_PATH);
            const ToolResult r = encoder ? within(tool, {"clip.raw", "2", "1"}) : within(tool, {"--verify", "clip.raw"});
            EXPECT_EQ(r.status, 1) << tool << ": " << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << tool << ": " << r.err;
        }
    }
    restore(whole);
    fs::remove(dir / "Coding/clip.lock");
    fs::create_symlink(dir / "elsewhere", dir / "Coding/clip.lock");
    for (const char *tool : {VASKEL_DECODER_PATH, VASKEL_ENCODER_PATH}) {
        const ToolResult r = tool == std::string(VASKEL_ENCODER_PATH) ? within(tool, {"clip.raw", "2", "1"})
                                                                      : within(tool, {"clip.raw"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Coding/clip.lock: it is a symbolic link"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "elsewhere")));
    }
}

// A metadata file claiming 10^17 bytes a piece, with no checksum file:
// every piece has the wrong size, and --verify says so at once.
TEST_F(DecoderAdversary, AClaimOfAHugeObjectIsNotWalked)
{
    encoded_input("clip.raw", 3000, {"2", "1"});
    fs::remove(dir / "Coding/clip_checksums.txt");
    put(dir / "Coding/clip_meta.txt", "clip.raw\n100000000000000000\n2 1 8 256 200000000000000000\n\n3000\n");
    const ToolResult r = run_tool("/usr/bin/timeout", {"20", VASKEL_DECODER_PATH, "--verify", "clip.raw"}, dir.string());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("beyond repair"), std::string::npos) << r.out;
}


// The file an object was encoded from, changed since: --verify says so,
// with status 3 when the pieces are otherwise intact (damage, 2, comes
// first), and a repair says which bytes the restored file holds. A new time
// on the same bytes, or no file at all, is nothing to report.
TEST_F(DecoderRun, AFileModifiedSinceItWasEncodedIsStale)
{
    const std::string stale = "stale: clip.raw modified since it was encoded (";
    const struct {
        const char *name;
        const char *lost;  // a piece removed, or none
        std::function<void(const fs::path &)> change;
        int status;
        std::string line;  // in --verify's report, or empty for no stale line
    } cases[] = {
        {"unchanged", nullptr, [](const fs::path &) {}, 0, ""},
        {"touched", nullptr, [](const fs::path &f) { fs::last_write_time(f, fs::last_write_time(f) + std::chrono::hours(1)); }, 0, ""},
        {"removed", nullptr, [](const fs::path &f) { fs::remove(f); }, 0, ""},
        // k 4 of 30000 bytes: pieces of 7520; byte 20000 is in k3.
        {"a byte written", nullptr, [](const fs::path &f) { flip_byte(f, 20000); }, 3,
         stale + "bytes 15040 to 22559 of it differ from those encoded)"},
        {"the last byte written", nullptr, [](const fs::path &f) { flip_byte(f, 29999); }, 3,
         stale + "bytes 22560 to 29999 of it differ from those encoded)"},
        {"appended to", nullptr, [](const fs::path &f) { std::ofstream(f, std::ios::app) << "more"; }, 3,
         stale + "30000 bytes then, 30004 now)"},
        {"emptied", nullptr, [](const fs::path &f) { std::ofstream(f, std::ios::trunc); }, 3,
         stale + "30000 bytes then, 0 now)"},
        {"a byte written and a piece lost", "clip_m1.raw", [](const fs::path &f) { flip_byte(f, 5); }, 2,
         stale + "bytes 0 to 7519 of it differ from those encoded)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "Coding");
        const std::string input = encoded_input("clip.raw", 30000, {"4", "2", "4", "8"});
        c.change(dir / "clip.raw");
        if (c.lost) fs::remove(dir / "Coding" / c.lost);
        const ToolResult v = decode({"--verify", "clip.raw"});
        EXPECT_EQ(v.status, c.status) << v.out << v.err;
        const size_t at = v.out.find("stale: ");
        if (c.line.empty()) {
            EXPECT_EQ(at, std::string::npos) << v.out;
        } else {
            EXPECT_NE(v.out.find(c.line + "\nObject clip.raw: "), std::string::npos) << v.out;
        }
        const ToolResult r = decode({"clip.raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(slurp(dir / "Coding/clip_decoded.raw") == input);
        EXPECT_EQ(r.err.find("stale: ") != std::string::npos, !c.line.empty()) << r.err;
        if (!c.line.empty()) {
            EXPECT_NE(r.err.find("vaskelDecoder: " + c.line + "; Coding/clip_decoded.raw holds the bytes it had then\n"),
                      std::string::npos)
                << r.err;
        }
    }
    // Another file of the name, decoded with --any-path, is no source of the object.
    fs::remove_all(dir / "Coding");
    encoded_input("b/clip.raw", 3000, {"2", "1"});
    put(dir / "clip.raw", "another file");
    const ToolResult v = decode({"--verify", "--any-path", "clip.raw"});
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_EQ(v.out.find("stale"), std::string::npos) << v.out;
}

}  // namespace
