// vaskelDecoder, run as a user runs it: vaskelEncoder makes a Coding
// directory in a scratch directory, pieces are deleted, and the decoder must
// give back the input and the pieces byte for byte. Damage, refusals, the
// command line and spreads have suites of their own (test_decoder_*.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

#include "decoder_scratch.h"

namespace fs = std::filesystem;
using namespace vaskel_test;

namespace {

// k 4, m 2: no piece lost, each single piece, each pair. The input is not a
// whole number of stripes, so the last data piece ends in padding.
TEST_F(DecoderRun, EveryPatternOfUpToMLostPiecesComesBack)
{
    const std::string input = encoded_input("clip.raw", 40007, {"4", "2", "4", "8"});
    const std::map<std::string, std::string> original = coding();
    const std::vector<std::string> pieces = piece_names("clip", ".raw", 4, 2);
    ASSERT_EQ(original.size(), pieces.size() + 2);  // and clip_meta.txt, clip_checksums.txt

    std::vector<std::vector<int>> patterns{{}};
    for (int a = 0; a < 6; ++a) patterns.push_back({a});
    for (int a = 0; a < 6; ++a)
        for (int b = a + 1; b < 6; ++b) patterns.push_back({a, b});
    ASSERT_EQ(patterns.size(), 22u);

    for (const std::vector<int> &lost : patterns) {
        std::string label = "lost:";
        for (int id : lost) label += " " + pieces[id];
        SCOPED_TRACE(label);
        restore(original);
        for (int id : lost) fs::remove(dir / "Coding" / pieces[id]);

        const ToolResult r = decode({"clip.raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> after = coding();
        EXPECT_TRUE(after["clip_decoded.raw"] == input);
        after.erase("clip_decoded.raw");
        EXPECT_TRUE(after == original);  // pieces rebuilt, nothing else left behind
        for (int id = 0; id < 6; ++id) {
            const bool named = r.err.find("Coding/" + pieces[id] + ": missing") != std::string::npos;
            EXPECT_EQ(named, std::count(lost.begin(), lost.end(), id) == 1) << pieces[id] << "\n" << r.err;
        }
        // What the run did: one line per piece it rebuilt.
        for (int id = 0; id < 6; ++id) {
            const bool rebuilt = r.err.find("\nRebuilt Coding/" + pieces[id] + "\n") != std::string::npos;
            EXPECT_EQ(rebuilt, std::count(lost.begin(), lost.end(), id) == 1) << pieces[id] << "\n" << r.err;
        }
        for (int id : lost) EXPECT_EQ(file_mode(dir / "Coding" / pieces[id]), 0666 & ~current_umask());
        EXPECT_NE(r.out.find("Data Size : 0 MB\nraw_data_size:40007 size_per_split:10016Decoding Time : "),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("PacketSize : 8, Decoding Speed : "), std::string::npos) << r.out;
        // Where no GPU answers, the CPU engine decodes.
        EXPECT_NE(r.err.find(std::string("vaskelDecoder: decoding on ") + vaskel_device_name() + ", " +
                             (vaskel_cuda_uses_gpu() ? "gm" : "cpu") + " engine\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.out.find("De_Total (MB/sec): "), std::string::npos) << r.out;
    }
}

struct Geometry {
    const char *name;
    const char *engine;
    const char *argument;  // the file name given to both tools
    std::vector<std::string> params;  // k m [w packetsize]
    size_t bytes;
    std::vector<int> lost;  // device ids
    // Planning k 300 takes seconds, tens of them under a sanitizer: the
    // plain build alone runs it.
    bool plain_build_only = false;
};

std::ostream &operator<<(std::ostream &os, const Geometry &g) { return os << g.name; }

class DecoderGeometry : public Scratch, public ::testing::WithParamInterface<Geometry> {};

TEST_P(DecoderGeometry, LostPiecesComeBack)
{
    const Geometry &g = GetParam();
#ifdef VASKEL_SANITIZED
    if (g.plain_build_only) GTEST_SKIP() << "planning k " << g.params[0] << " is left to the plain build";
#endif
    const std::string input = encoded_input(g.argument, g.bytes, g.params);
    const std::map<std::string, std::string> original = coding();
    const int k = std::stoi(g.params[0]), m = std::stoi(g.params[1]);
    const std::string leaf = fs::path(g.argument).filename().string();
    const size_t dot = leaf.find('.');
    const std::string base = leaf.substr(0, dot), ext = dot == std::string::npos ? "" : leaf.substr(dot);
    const std::vector<std::string> pieces = piece_names(base, ext, k, m);
    for (const std::string &piece : pieces) ASSERT_EQ(original.count(piece), 1u) << piece;
    for (int id : g.lost) fs::remove(dir / "Coding" / pieces[id]);

    // No engine named: the tools' choice, the CPU engine where no GPU answers.
    const ToolResult r = g.engine[0] != 0 ? decode({g.argument, g.engine}) : decode({g.argument});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string ran = g.engine[0] != 0 ? g.engine : "cpu";
    EXPECT_NE(r.err.find(", " + ran + " engine\n"), std::string::npos) << r.err;
    std::map<std::string, std::string> after = coding();
    EXPECT_TRUE(after[base + "_decoded" + ext] == input);
    after.erase(base + "_decoded" + ext);
    EXPECT_TRUE(after == original);
}

// Chunks are w * packetsize * 4096 bytes of a piece: w 2, packetsize 8 make
// 64 KiB, so 150 KiB of input in two pieces take two chunks each.
INSTANTIATE_TEST_SUITE_P(
    Engines, DecoderGeometry,
    ::testing::Values(
        Geometry{"gm_two_chunks_per_piece", "gm", "two.bin", {"2", "2", "2", "8"}, 150 * 1024, {0, 1}},
        Geometry{"gm_k12_two_digit_names", "gm", "in/archive.tar.gz", {"12", "3", "4", "16"}, 30011, {0, 11, 14}},
        Geometry{"gm_no_extension_default_w", "gm", "./dir.old/plain", {"3", "2"}, 20000, {2, 4}},
        Geometry{"gm_w32", "gm", "wide.dat", {"3", "2", "32", "8"}, 9000, {1, 3}},
        Geometry{"sm_k6_m3_w8", "sm", "clip.raw", {"6", "3", "8", "32"}, 50000, {1, 4, 7}},
        Geometry{"sm_k24_most_shared_memory", "sm", "clip.raw", {"24", "2", "8", "8"}, 40000, {0, 23}},
        Geometry{"sm_only_coding_lost", "sm", "clip.raw", {"4", "2", "4", "64"}, 30000, {4, 5}},
        Geometry{"sssm_k10_m4_w8", "sssm", "clip.raw", {"10", "4", "8", "16"}, 60000, {0, 9, 11, 13}},
        Geometry{"sssm_k23_m4_schedule_5920", "sssm", "clip.raw", {"23", "4", "8", "8"}, 40000, {3, 5, 24, 26}},
        // The encoder's schedule would take 6176 entries; one lost piece's rows take 1544.
        Geometry{"sssm_k24_m4_one_lost", "sssm", "clip.raw", {"24", "4", "8", "8"}, 40000, {1}},
        Geometry{"sssm_nothing_lost", "sssm", "clip.raw", {"4", "2", "8", "8"}, 20000, {}},
        Geometry{"cpu_k6_m3_w7", "cpu", "clip.raw", {"6", "3", "7", "24"}, 50000, {0, 5, 8}},
        Geometry{"cpu_k25_m4_more_than_sm_takes", "cpu", "clip.raw", {"25", "4", "8", "8"}, 40000, {1, 2, 25, 28}},
        // Beyond what a GPU context takes (k * chunk of 2.5 GiB, 2.7 GiB and
        // 1 GiB for m, a chunk of 1 GiB), which the CPU engine codes.
        Geometry{"default_k20_m4_packetsize_4096", "", "f.bin", {"20", "4", "8", "4096"}, 100000, {0, 7, 20, 23}},
        Geometry{"default_k300_m4", "", "f.bin", {"300", "4"}, 1000, {150, 303}, true},
        Geometry{"default_k4_m2_w16_packetsize_16384", "", "f.bin", {"4", "2", "16", "16384"}, 100000, {1, 5}}),
    [](const ::testing::TestParamInfo<Geometry> &info) { return std::string(info.param.name); });


TEST_F(DecoderRefusal, MoreThanMPiecesLost)
{
    fs::remove(dir / "Coding/clip_k1.raw");
    fs::remove(dir / "Coding/clip_k3.raw");
    put(dir / "Coding/clip_m2.raw", "short");
    expect_refused({"clip.raw"}, "3 pieces are lost; with m 2 at most 2 can be rebuilt");
}

// A piece of any size but the right one is as good as lost, and is replaced.
TEST_F(DecoderRefusal, PiecesOfTheWrongSizeAreRebuilt)
{
    const std::string piece = original.at("clip_k2.raw");
    for (const std::string &damaged : {piece.substr(0, piece.size() / 2), piece + "x", std::string()}) {
        restore(original);
        put(dir / "Coding/clip_k2.raw", damaged);
        const ToolResult r = decode({"clip.raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Coding/clip_k2.raw: " + std::to_string(damaged.size()) + " bytes instead of " +
                             std::to_string(piece.size())),
                  std::string::npos)
            << r.err;
        std::map<std::string, std::string> after = coding();
        EXPECT_TRUE(after["clip_decoded.raw"] == input);
        after.erase("clip_decoded.raw");
        EXPECT_TRUE(after == original);
    }
}

TEST_F(DecoderRun, EmptyInput)
{
    encoded_input("empty.txt", 0, {"4", "2"});
    fs::remove(dir / "Coding/empty_k2.txt");
    fs::remove(dir / "Coding/empty_m1.txt");
    const ToolResult r = decode({"empty.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *name : {"empty_k2.txt", "empty_m1.txt", "empty_decoded.txt"}) {
        EXPECT_TRUE(fs::is_regular_file(dir / "Coding" / name)) << name;
        EXPECT_EQ(fs::file_size(dir / "Coding" / name), 0u) << name;
    }
}

// A run that finds the object locked by another waits for nothing and
// writes nothing; an encoder and a decoder started together on one object
// leave an object that decodes to one of the two inputs.
TEST_F(DecoderRun, EncoderAndDecoderTogetherLeaveOneWholeObject)
{
    const std::string first = encoded_input("clip.raw", 300000, {"4", "2", "4", "8"});
    std::mt19937 rng(5);
    const std::vector<char> second_bytes = random_bytes(300000, rng);
    const std::string second(second_bytes.begin(), second_bytes.end());
    for (int attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE(attempt);
        put(dir / "clip.raw", attempt % 2 ? first : second);
        fs::remove(dir / "Coding/clip_k2.raw");
        ToolResult encoded, decoded;
        std::thread encoder([&] { encoded = encode({"clip.raw", "4", "2", "4", "8"}); });
        decoded = decode({"clip.raw"});
        encoder.join();
        // Each either ran whole or was refused for the other's lock.
        for (const ToolResult *r : {&encoded, &decoded})
            if (r->status != 0) { EXPECT_NE(r->err.find("is working on this object"), std::string::npos) << r->err; }
        fs::remove(dir / "Coding/clip_decoded.raw");
        const ToolResult v = decode({"--verify", "clip.raw"});
        // clip_k2 may still be missing (2); the object may hold the input
        // before (3, stale: clip.raw holds the other).
        EXPECT_LE(v.status, 3) << v.out << v.err;
        const ToolResult r = decode({"clip.raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string out = slurp(dir / "Coding/clip_decoded.raw");
        EXPECT_TRUE(out == first || out == second);
    }
}

// More than 4 GiB, most of it a hole, one piece lost: pieces of more than
// 2^31 bytes stream through, every block is checked, and the input comes
// back with its holes, byte for byte where it has bytes.
TEST_F(DecoderRun, InputAbove4GiBComesBack)
{
#ifdef VASKEL_SANITIZED
    GTEST_SKIP() << "6 GiB of pieces; the plain build runs it";
#else
    const int64_t size = (int64_t(4) << 30) + 12345;
    std::mt19937 rng(17);
    const std::vector<int64_t> marks = {0, (int64_t(1) << 31) - 4096, (int64_t(1) << 32) - 4096, size - 8192};
    std::map<int64_t, std::vector<char>> written;
    {
        const int fd = open((dir / "big").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        for (int64_t at : marks) {
            written[at] = random_bytes(8192, rng);
            ASSERT_EQ(pwrite(fd, written[at].data(), 8192, at), 8192);
        }
        close(fd);
    }
    ASSERT_EQ(encode({"big", "2", "1", "8"}).status, 0);
    fs::remove(dir / "big");
    fs::remove(dir / "Coding/big_k1");
    const ToolResult r = decode({"big"});
    ASSERT_EQ(r.status, 0) << r.err;
    const int64_t sps = int64_t(fs::file_size(dir / "Coding/big_k2"));
    ASSERT_GT(sps, int64_t(1) << 31);
    EXPECT_NE(r.out.find("Data Size : 4096 MB\nraw_data_size:" + std::to_string(size) +
                         " size_per_split:" + std::to_string(sps) + "Decoding Time : "),
              std::string::npos)
        << r.out;
    const fs::path decoded = dir / "Coding/big_decoded";
    ASSERT_EQ(int64_t(fs::file_size(decoded)), size);
    const int fd = open(decoded.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> bytes(8192);
    for (const auto &[at, expected] : written) {
        ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), at), 8192);
        EXPECT_TRUE(bytes == expected) << "at " << at;
    }
    ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), int64_t(3) << 30), 8192);
    EXPECT_TRUE(bytes == std::vector<char>(8192, 0));
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_LT(int64_t(st.st_blocks) * 512, int64_t(64) << 20) << "the holes were written out";
    close(fd);
    EXPECT_EQ(int64_t(fs::file_size(dir / "Coding/big_k1")), sps);
#endif
}

// A re-encode with another k or m removes the pieces of the earlier one,
// once the new object is committed.
TEST_F(DecoderRun, EarlierGeometriesLeaveNoPieces)
{
    encoded_input("f", 3000, {"4", "2", "4", "8"});
    encoded_input("f", 3000, {"2", "1", "4", "8"});
    std::set<std::string> found;
    for (const auto &entry : fs::directory_iterator(dir / "Coding")) found.insert(entry.path().filename().string());
    EXPECT_TRUE(found == (std::set<std::string>{"f.lock", ".vaskel", "f_checksums.txt", "f_meta.txt", "f_k1", "f_k2",
                                                "f_m1"}));
    const std::string input = encoded_input("f", 3000, {"12", "4", "4", "8"});
    EXPECT_FALSE(fs::exists(dir / "Coding/f_k1"));
    EXPECT_TRUE(fs::exists(dir / "Coding/f_k12"));
    EXPECT_EQ(decode({"--verify", "f"}).status, 0);
}

// Only names the earlier object gave its pieces go: a user's files that
// merely look like pieces, in a directory given with --coding-dir, stay
// through a first encode and a re-encode.
TEST_F(DecoderRun, FilesNamedLikePiecesButNoObjectsStay)
{
    fs::create_directory(dir / "photos");
    const std::vector<std::string> own = {"photos/f_m5.jpg", "photos/f_k9.jpg", "photos/f_k01.jpg"};
    for (const std::string &name : own) put(dir / name, "a user's own " + name);
    encoded_input("photos/f.jpg", 3000, {"2", "1", "4", "8", "--coding-dir", "photos"});
    ASSERT_TRUE(fs::exists(dir / "photos/f_k2.jpg"));
    encoded_input("photos/f.jpg", 3000, {"1", "1", "4", "8", "--coding-dir", "photos"});
    for (const std::string &name : own) EXPECT_EQ(slurp(dir / name), "a user's own " + name) << name;
    EXPECT_FALSE(fs::exists(dir / "photos/f_k2.jpg"));
    EXPECT_EQ(decode({"--verify", "--coding-dir", "photos", "photos/f.jpg"}).status, 0);
}


// Standard input, a pipe or a file, coded under the name --name gives:
// the pieces and the metadata file are those of the same bytes encoded
// from a file of that name, and the decoder gives the bytes back, to a
// pipe too, with a piece lost.
TEST_F(DecoderRun, StandardInputIsCodedAsAFileOfItsName)
{
    const struct {
        const char *name, *command;  // run by sh in the scratch directory, $0 the encoder
        size_t bytes;
    } cases[] = {
        {"a pipe", "cat source | \"$0\" - 4 2 4 8 --name clip.raw", 300000},
        {"an empty pipe", "printf '' | \"$0\" --name clip.raw - 4 2 4 8", 0},
        {"--input - and a spread", "cat source | \"$0\" --input - --spread d1,d2 --name clip.raw 4 2 4 8", 70001},
        {"a regular file", "exec \"$0\" --name=clip.raw - 4 2 4 8 < source", 100000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *place : {"Coding", "d1", "d2", "file"}) fs::remove_all(dir / place);
        const bool spread = std::string(c.command).find("--spread") != std::string::npos;
        const fs::path pieces = dir / (spread ? "d1" : "Coding");
        if (spread) fs::create_directories(dir / "d2");
        // The same bytes encoded from a file of the name.
        std::mt19937 rng(unsigned(c.bytes));
        const std::vector<char> data = random_bytes(c.bytes, rng);
        const std::string input(data.begin(), data.end());
        fs::create_directories(dir / "file");
        put(dir / "file/clip.raw", input);
        ASSERT_EQ(run_tool(VASKEL_ENCODER_PATH, {"clip.raw", "4", "2", "4", "8"}, (dir / "file").string()).status, 0);
        put(dir / "source", input);

        const ToolResult e = run_tool("/bin/sh", {"-c", c.command, VASKEL_ENCODER_PATH}, dir.string());
        ASSERT_EQ(e.status, 0) << e.err;
        EXPECT_NE(e.out.find("raw_data_size:" + std::to_string(c.bytes) + " "), std::string::npos) << e.out;
        for (const std::string &name : piece_names("clip", ".raw", 4, 2)) {
            const fs::path piece = (spread && name != "clip_k1.raw" && name != "clip_k3.raw" && name != "clip_m1.raw"
                                        ? dir / "d2" : pieces) / name;
            EXPECT_TRUE(slurp(piece) == slurp(dir / "file/Coding" / name)) << name;
        }
        EXPECT_EQ(slurp(pieces / "clip_meta.txt"), slurp(dir / "file/Coding/clip_meta.txt"));
        // Nothing of the spool is left.
        for (const auto &entry : fs::recursive_directory_iterator(pieces))
            EXPECT_EQ(entry.path().filename().string().find("spool"), std::string::npos) << entry.path();

        fs::remove(pieces / "clip_k1.raw");
        const std::string where = spread ? "--spread=d1,d2" : "--coding-dir=Coding";
        const ToolResult d = run_tool("/bin/sh", {"-c", "\"$0\" " + where + " --output - clip.raw | cat > restored",
                                                  VASKEL_DECODER_PATH},
                                      dir.string());
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_TRUE(slurp(dir / "restored") == input);
        EXPECT_NE(d.err.find("Rebuilt " + std::string(spread ? "d1" : "Coding") + "/clip_k1.raw\n"), std::string::npos)
            << d.err;
        EXPECT_EQ(decode({"--verify", where, "clip.raw"}).status, 0);
    }
}

// A pipe is read once: a run refused for the object's lock, or for
// another file's object of the same base name, refuses before it reads a
// byte, and what follows in the pipe gets it all.
TEST_F(DecoderRun, AStandardInputRefusedIsLeftUnread)
{
    encoded_input("b/clip.raw", 3000, {"2", "1"});  // Coding/clip_* of b/clip.raw
    std::mt19937 rng(8);
    const std::vector<char> bytes = random_bytes(200000, rng);
    put(dir / "source", std::string(bytes.begin(), bytes.end()));
    const auto before = coding();
    const struct {
        const char *name, *command, *message;
        bool locked;
    } cases[] = {
        {"locked", "cat source | { \"$0\" - 2 1 --name b/clip.raw; cat > left; }",
         "Another vaskelEncoder or vaskelDecoder is working on this object", true},
        {"another object", "cat source | { \"$0\" - 2 1 --name a/clip.raw; cat > left; }",
         "Coding/clip_meta.txt holds the object encoded from b/clip.raw", false},
        // k 3 devices of 2^62 bytes cannot be counted.
        {"a size_per_split no encode can have", "cat source | { \"$0\" - 3 2 8 256 4611686018427387904 --name "
         "b/clip.raw; cat > left; }",
         "Unable to encode: 3 + 2 devices of 4611686018427387904 bytes", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "left");
        const int lock = c.locked ? open((dir / "Coding/clip.lock").c_str(), O_RDWR | O_CLOEXEC) : -1;
        if (c.locked) {
            ASSERT_EQ(flock(lock, LOCK_EX), 0);
        }
        const ToolResult r = run_tool("/bin/sh", {"-c", c.command, VASKEL_ENCODER_PATH}, dir.string());
        if (lock >= 0) close(lock);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(slurp(dir / "left") == slurp(dir / "source")) << "the encoder read " << bytes.size() - slurp(dir / "left").size() << " bytes";
        EXPECT_TRUE(coding() == before);
    }
}

// A directory through tar and back, as a backup would go: tar c | encoder,
// a piece lost, decoder --output - | tar x.
TEST_F(DecoderRun, ATarPipeRoundTrip)
{
    if (!fs::exists("/usr/bin/tar") && !fs::exists("/bin/tar")) GTEST_SKIP() << "no tar";
    fs::create_directories(dir / "tree/sub");
    std::mt19937 rng(3);
    for (const char *name : {"tree/a.bin", "tree/sub/b.bin", "tree/sub/c.txt"}) {
        const std::vector<char> bytes = random_bytes(size_t(rng() % 200000), rng);
        put(dir / name, std::string(bytes.begin(), bytes.end()));
    }
    const ToolResult e = run_tool("/bin/sh", {"-c", "tar c tree | \"$0\" - 3 2 --name tree.tar", VASKEL_ENCODER_PATH},
                                  dir.string());
    ASSERT_EQ(e.status, 0) << e.err;
    fs::remove(dir / "Coding/tree_m1.tar");
    fs::remove(dir / "Coding/tree_k2.tar");
    fs::create_directory(dir / "out");
    const ToolResult d = run_tool(
        "/bin/sh", {"-c", "set -e; \"$0\" --output - tree.tar | tar x -C out", VASKEL_DECODER_PATH}, dir.string());
    ASSERT_EQ(d.status, 0) << d.err;
    for (const char *name : {"tree/a.bin", "tree/sub/b.bin", "tree/sub/c.txt"})
        EXPECT_TRUE(slurp(dir / "out" / name) == slurp(dir / name)) << name;
    for (const char *piece : {"tree_m1.tar", "tree_k2.tar"})
        EXPECT_NE(d.err.find(std::string("Rebuilt Coding/") + piece + "\n"), std::string::npos) << d.err;
}

}  // namespace
