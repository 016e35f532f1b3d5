// vaskelDecoder, run as a user runs it: vaskelEncoder makes a Coding
// directory in a scratch directory, pieces are deleted or damaged, and the
// decoder must give back the input and the pieces byte for byte, or refuse
// with status 1 and leave the directory as it found it.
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

#include "checksums.h"
#include "support.h"
#include "tool_runner.h"

namespace fs = std::filesystem;
using namespace vaskel_test;

namespace {

// A scratch directory, removed at the end, in which the tools run.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vaskel_decoder_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    ToolResult encode(const std::vector<std::string> &args)
    {
        return run_tool(VASKEL_ENCODER_PATH, args, dir.string());
    }
    ToolResult decode(const std::vector<std::string> &args)
    {
        return run_tool(VASKEL_DECODER_PATH, args, dir.string());
    }
    // With variables added to the environment, e.g. VASKEL_SEGMENT_BYTES.
    ToolResult decode_with(const std::vector<std::string> &environment, const std::vector<std::string> &args)
    {
        std::vector<std::string> all = environment;
        all.push_back(VASKEL_DECODER_PATH);
        all.insert(all.end(), args.begin(), args.end());
        return run_tool("/usr/bin/env", all, dir.string());
    }

    // Writes `bytes` random bytes to `name` (directories made) and encodes it.
    std::string encoded_input(const std::string &name, size_t bytes, const std::vector<std::string> &params)
    {
        std::mt19937 rng(static_cast<unsigned>(bytes));
        std::vector<char> data = random_bytes(bytes, rng);
        fs::create_directories((dir / name).parent_path());
        put(dir / name, std::string(data.begin(), data.end()));
        std::vector<std::string> args{name};
        args.insert(args.end(), params.begin(), params.end());
        const ToolResult r = encode(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return std::string(data.begin(), data.end());
    }

    // Every file of the Coding directory with its bytes, but the objects'
    // lock files, which stay once made, and the work directory of the runs'
    // temporaries.
    std::map<std::string, std::string> coding() const
    {
        std::map<std::string, std::string> files;
        for (const auto &entry : fs::directory_iterator(dir / "Coding"))
            if (entry.path().extension() != ".lock" && !entry.is_directory())
                files[entry.path().filename().string()] = slurp(entry.path());
        return files;
    }

    void restore(const std::map<std::string, std::string> &files)
    {
        fs::remove_all(dir / "Coding");
        fs::create_directory(dir / "Coding");
        for (const auto &[name, bytes] : files) put(dir / "Coding" / name, bytes);
    }

    fs::path dir;
};

// The device files of a k-piece object named clip.raw, by device id.
std::vector<std::string> piece_names(const std::string &base, const std::string &ext, int k, int m)
{
    const int width = static_cast<int>(std::to_string(k).size());
    std::vector<std::string> names;
    auto numbered = [&](char kind, int i) {
        std::string digits = std::to_string(i);
        if (int(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
        return base + "_" + kind + digits + ext;
    };
    for (int i = 1; i <= k; ++i) names.push_back(numbered('k', i));
    for (int i = 1; i <= m; ++i) names.push_back(numbered('m', i));
    return names;
}

mode_t file_mode(const fs::path &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

mode_t current_umask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

using DecoderRun = Scratch;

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

// A refused run leaves the Coding directory exactly as it was.
class DecoderRefusal : public Scratch {
protected:
    void SetUp() override
    {
        Scratch::SetUp();
        input = encoded_input("clip.raw", 30000, {"4", "2", "4", "8"});
        original = coding();
    }

    void expect_refused(const std::vector<std::string> &args, const std::string &message)
    {
        const std::map<std::string, std::string> before = coding();
        const ToolResult r = decode(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_TRUE(coding() == before) << "the Coding directory changed";
    }

    std::string input;
    std::map<std::string, std::string> original;
};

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

TEST_F(DecoderRefusal, EnginesRefuseGeometriesBeyondTheirLimits)
{
    // k 10, m 10, w 4 is raised to w 5, and a stripe of 5 * 8 bytes does not
    // divide the 2048 bytes of a block; k 24, m 4, w 8 with all four coding
    // pieces lost needs 6176 schedule entries, and k 25 more shared memory
    // than a block has. The reasons are the library's own.
    const struct {
        std::vector<std::string> params;
        std::vector<std::string> lost;
        const char *engine, *message;
    } cases[] = {
        {{"10", "10", "4", "8"}, {"clip_k01.raw"}, "sm",
         "The sm engine cannot decode k 10, m 10, w 5, packetsize 8: w * packetsize is 40 bytes; it must divide 2048"},
        {{"4", "2", "8", "512"}, {"clip_k1.raw"}, "sssm", "w * packetsize is 4096 bytes; it must divide 2048"},
        {{"24", "4", "8", "8"}, {"clip_m01.raw", "clip_m02.raw", "clip_m03.raw", "clip_m04.raw"}, "sssm",
         "the schedule needs 6176 entries (32 rows of k*w + 1 = 193); ConstSchdeuleDevMatrixData holds 6144. Use gm."},
        {{"8", "8", "16", "8"}, {"clip_k1.raw"}, "sm", "m*w*k*w is 16384; the sm engine's masks hold at most 12288"},
        {{"25", "2", "8", "8"}, {"clip_k01.raw"}, "sm",
         "k * 2048 is 51200 bytes of shared memory per block; at most 49152 fit (k up to 24)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        fs::remove_all(dir / "Coding");
        encoded_input("clip.raw", 30000, c.params);
        for (const std::string &piece : c.lost) ASSERT_TRUE(fs::remove(dir / "Coding" / piece)) << piece;
        expect_refused({"clip.raw", c.engine}, c.message);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VASKEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VASKEL_SANITIZED 1
#endif
#endif

// A decode that needs more memory than the process may have is refused
// before anything is read or allocated. The sanitizers reserve more address
// space than the limit allows, so the test runs only in the plain build.
TEST_F(DecoderRefusal, MoreMemoryThanThereIs)
{
#ifdef VASKEL_SANITIZED
    GTEST_SKIP() << "an address-space limit and a sanitizer do not mix";
#else
    // Chunks of 64 MiB: four stream slots of six pieces take 1.5 GiB. The
    // gm engine is named: the cpu engine, which runs where no GPU answers,
    // has no stream slots.
    fs::remove_all(dir / "Coding");
    encoded_input("clip.raw", 30000, {"4", "2", "8", "2048"});
    fs::remove(dir / "Coding/clip_k1.raw");
    const std::map<std::string, std::string> before = coding();
    const ToolResult r = run_tool("/bin/sh", {"-c", "ulimit -v 1048576 && exec \"$0\" clip.raw gm", VASKEL_DECODER_PATH},
                                  dir.string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bytes of memory; 1073741824 are available. Nothing was written."), std::string::npos)
        << r.err;
    EXPECT_TRUE(coding() == before) << "the Coding directory changed";
#endif
}

TEST_F(DecoderRefusal, CommandLine)
{
    const std::string usage = "usage: vaskelDecoder [--verify] filename [engine]";
    // Every refusal says why after the usage line.
    for (const auto &[args, why] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{}, "Missing filename: the argument vaskelEncoder was given"},
             {{""}, "Missing filename: it is empty"},
             {{"clip.raw", "gpu"}, "Bad engine: gm, sm, sssm or cpu"},
             {{"clip.raw", "gm", "extra"}, "Too many arguments: \"extra\" after the engine"},
             {{"--verify", "clip.raw", "--verify"}, "--verify is given twice"},
             {{"--verfy", "clip.raw"}, "Unknown option: --verfy"},
             {{"clip.raw", "--output"}, "--output needs a value"},
             {{"--output=", "clip.raw"}, "--output needs a value that is not empty"},
             {{"--coding-dir", "a", "--coding-dir", "a", "clip.raw"}, "--coding-dir is given twice"},
             {{"--verify", "--output", "x", "clip.raw"}, "--verify writes nothing: it takes no --output"},
         })
        expect_refused(args, usage + "\n\n" + why + "\n\n");
    // A same-named file with another extension shares the metadata file only.
    expect_refused({"clip.bin"}, "Coding/clip_meta.txt describes clip.raw, not clip.bin");
}

TEST_F(DecoderRefusal, UnreadablePieceOrUnwritableOutput)
{
    // A directory where a piece should be is no lost piece to overwrite.
    fs::remove(dir / "Coding/clip_m1.raw");
    fs::create_directory(dir / "Coding/clip_m1.raw");
    expect_refused({"clip.raw"}, "Coding/clip_m1.raw is not a regular file");
    fs::remove(dir / "Coding/clip_m1.raw");

    // The output cannot take the place of a directory: the run fails and no
    // temporary file stays behind; a rebuilt piece that was already in place
    // is whole.
    fs::create_directories(dir / "Coding/clip_decoded.raw/inside");
    const ToolResult r = decode({"clip.raw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unable to create Coding/clip_decoded.raw: Is a directory"), std::string::npos) << r.err;
    std::map<std::string, std::string> after;
    for (const auto &entry : fs::directory_iterator(dir / "Coding"))
        if (entry.is_regular_file() && entry.path().extension() != ".lock")
            after[entry.path().filename().string()] = slurp(entry.path());
    if (after.count("clip_m1.raw") == 0) after["clip_m1.raw"] = original.at("clip_m1.raw");
    EXPECT_TRUE(after == original);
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

// ---- integrity ------------------------------------------------------------

constexpr int64_t kBlock = 1 << 20;  // the checksum file's block

void flip_byte(const fs::path &path, int64_t offset)
{
    ASSERT_LT(offset, int64_t(fs::file_size(path))) << path;
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekg(offset);
    char byte = 0;
    file.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x5a);
    file.seekp(offset);
    file.write(&byte, 1);
}

void overwrite(const fs::path &path, int64_t offset, int64_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    const std::vector<char> noise = random_bytes(size_t(size), rng);
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(offset);
    file.write(noise.data(), std::streamsize(noise.size()));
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

// A second run on a locked object, repair or verify, is refused at once and
// touches nothing.
TEST_F(DecoderRefusal, ALockedObjectIsLeftAlone)
{
    fs::remove(dir / "Coding/clip_k1.raw");
    const int fd = open((dir / "Coding/clip.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    expect_refused({"clip.raw"}, "Another vaskelEncoder or vaskelDecoder is working on this object");
    expect_refused({"--verify", "clip.raw"}, "Another vaskelEncoder or vaskelDecoder is working on this object");
    close(fd);
    EXPECT_EQ(decode({"clip.raw"}).status, 0);
}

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
            if (name != "clip_checksums.txt") EXPECT_TRUE(after[name] == bytes) << name;
        if (std::string(c.file) == "clip_meta.txt" || std::string(c.name) == "checksums damaged") {
            EXPECT_TRUE(after["clip_checksums.txt"] == sums);
            if (std::string(c.name) == "checksums damaged")
                EXPECT_NE(r.err.find("Wrote Coding/clip_checksums.txt anew: one copy of a line was damaged"),
                          std::string::npos)
                    << r.err;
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
            if (r->status != 0) EXPECT_NE(r->err.find("is working on this object"), std::string::npos) << r->err;
        fs::remove(dir / "Coding/clip_decoded.raw");
        const ToolResult v = decode({"--verify", "clip.raw"});
        EXPECT_LE(v.status, 2) << v.out << v.err;  // clip_k2 may still be missing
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

}  // namespace

namespace {

class DecoderCommandLine : public Scratch {};

TEST_F(DecoderCommandLine, HelpAndVersion)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"clip.raw", "--help"}, {"--verify", "clip.raw", "bad", "-h"}}) {
        const ToolResult r = decode(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("usage: vaskelDecoder [--verify] filename [engine]\n\n", 0), 0u) << r.out;
        for (const char *word : {"Coding/", "--verify", "--coding-dir", "--output", "cpu", "sssm", "--version",
                                 "VASKEL_VERBOSE"})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    const ToolResult v = decode({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "");
    EXPECT_TRUE(std::regex_match(v.out, std::regex("vaskelDecoder \\(vaskel\\) [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << v.out;
    EXPECT_TRUE(fs::is_empty(dir));
}

// Run where there is no Coding directory, or one without the object: the
// fixed message, then where it looked and what to do.
TEST_F(DecoderCommandLine, SaysWhereItLooks)
{
    const std::string here = fs::canonical(dir).string();
    const std::string missing = "Unable to open the metadata file Coding/clip_meta.txt: No such file or directory\n";
    const std::string advice = ". Run vaskelDecoder where vaskelEncoder ran, or name the directory with --coding-dir DIR.\n";
    ToolResult r = decode({"clip.raw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, missing + "Looked in Coding/ under " + here + " (there is no such directory)" + advice);
    r = decode({"in/clip.raw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, missing + "Looked in Coding/ under " + here +
                         " (there is no such directory) and in in/Coding (there is no such directory)" + advice);
    r = decode({"--coding-dir", "disk", "clip.raw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unable to open the metadata file disk/clip_meta.txt: No such file or directory\n"
                     "Looked in disk (there is no such directory).\n");
    EXPECT_TRUE(fs::is_empty(dir));

    encoded_input("other.raw", 3000, {"3", "2", "4", "8"});
    const std::map<std::string, std::string> before = coding();
    r = decode({"clip.raw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, missing + "Looked in Coding/ under " + here +
                         " (it holds no object named clip: neither clip_meta.txt nor clip_checksums.txt)" + advice);
    EXPECT_TRUE(coding() == before);

    // The first encode of an object renames its files into place only at
    // the end: until then its lock says that it is on its way.
    const int lock = open((dir / "Coding/clip.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    r = decode({"--verify", "clip.raw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Another vaskelEncoder or vaskelDecoder is working on this object (it holds Coding/clip.lock); "
                     "nothing was written. Run again once it has ended.\n");
    close(lock);
}

// An object encoded in another directory is found beside the file named.
TEST_F(DecoderCommandLine, ReadsCodingBesideTheFile)
{
    fs::create_directory(dir / "sub");
    const std::string input(5000, 'v');
    put(dir / "sub/r.txt", input);
    ASSERT_EQ(run_tool(VASKEL_ENCODER_PATH, {"r.txt", "3", "2", "4", "8"}, (dir / "sub").string()).status, 0);
    const std::string piece = slurp(dir / "sub/Coding/r_k1.txt");
    fs::remove(dir / "sub/Coding/r_k1.txt");

    const ToolResult r = decode({"sub/r.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("vaskelDecoder: reading sub/Coding, beside sub/r.txt: Coding/ here holds no such object\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(slurp(dir / "sub/Coding/r_decoded.txt") == input);
    EXPECT_TRUE(slurp(dir / "sub/Coding/r_k1.txt") == piece);
    EXPECT_FALSE(fs::exists(dir / "Coding"));
}

}  // namespace

namespace {

// Where the pieces are read from and the restored file goes.
struct Places {
    const char *name;
    std::vector<std::string> encode, decode;  // options; "@" stands for the scratch directory
    std::string pieces;                       // their directory, relative to it
    std::string restored;                     // the restored file, or "-" for standard output
};

std::ostream &operator<<(std::ostream &os, const Places &p) { return os << p.name; }

class DecoderPlaces : public Scratch, public ::testing::WithParamInterface<Places> {
protected:
    std::vector<std::string> with_scratch(std::vector<std::string> args) const
    {
        for (std::string &a : args)
            if (a.find('@') != std::string::npos) a.replace(a.find('@'), 1, dir.string());
        return args;
    }
};

// A lost piece comes back in the pieces' own directory, the file where it was
// asked for, and nothing else is left anywhere.
TEST_P(DecoderPlaces, RestoresWhereAsked)
{
    const Places &p = GetParam();
    fs::create_directory(dir / "restored");
    std::vector<std::string> args{"3", "2", "4", "8"};
    for (const std::string &option : with_scratch(p.encode)) args.push_back(option);  // options may follow
    const std::string input = encoded_input("clip.raw", 20000, args);
    fs::remove(dir / "clip.raw");
    const fs::path pieces = dir / p.pieces;
    const std::string k2 = slurp(pieces / "clip_k2.raw");
    fs::remove(pieces / "clip_k2.raw");

    args = with_scratch(p.decode);
    args.push_back("clip.raw");
    const ToolResult r = decode(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(pieces / "clip_k2.raw") == k2);
    if (p.restored == "-") {
        EXPECT_TRUE(r.out == input) << "standard output holds " << r.out.size() << " bytes";
        EXPECT_NE(r.err.find("Decoding Time"), std::string::npos) << "the report goes to standard error";
    } else {
        EXPECT_TRUE(slurp(dir / p.restored) == input);
        EXPECT_NE(r.out.find("Decoding Time"), std::string::npos);
    }
    std::set<std::string> expected{"clip.lock", "clip_checksums.txt", "clip_meta.txt"};
    for (const std::string &name : piece_names("clip", ".raw", 3, 2)) expected.insert(name);
    if (fs::path(p.restored).parent_path() == fs::path(p.pieces)) expected.insert(fs::path(p.restored).filename());
    std::set<std::string> found;
    // The runs' work directory aside, which is left empty.
    for (const auto &entry : fs::directory_iterator(pieces))
        if (entry.path().filename() != ".vaskel") found.insert(entry.path().filename().string());
    EXPECT_TRUE(found == expected) << "left in " << p.pieces << ": " << found.size() << " files";
    std::set<std::string> top;
    for (const auto &entry : fs::directory_iterator(dir)) top.insert(entry.path().filename().string());
    EXPECT_TRUE(top == (std::set<std::string>{fs::path(p.pieces).begin()->string(), "restored"}));
    if (p.restored.rfind("restored/", 0) == 0) EXPECT_EQ(std::distance(fs::directory_iterator(dir / "restored"), {}), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Places, DecoderPlaces,
    ::testing::Values(Places{"coding_here", {}, {}, "Coding", "Coding/clip_decoded.raw"},
                      Places{"coding_dir_relative", {"--coding-dir", "store"}, {"--coding-dir=store"}, "store",
                             "store/clip_decoded.raw"},
                      Places{"coding_dir_absolute", {"--coding-dir=@/disk"}, {"--coding-dir", "@/disk/"}, "disk",
                             "disk/clip_decoded.raw"},
                      Places{"output_file", {}, {"--output", "restored/clip.raw"}, "Coding", "restored/clip.raw"},
                      Places{"output_absolute", {"--coding-dir", "c"}, {"--coding-dir", "c", "--output=@/restored/x"},
                             "c", "restored/x"},
                      Places{"output_to_standard_output", {}, {"--output", "-"}, "Coding", "-"}),
    [](const ::testing::TestParamInfo<Places> &info) { return std::string(info.param.name); });

// An output that cannot be written is refused before anything is read or
// repaired.
TEST_F(DecoderRefusal, OutputThatCannotBeWritten)
{
    fs::remove(dir / "Coding/clip_k1.raw");
    fs::create_directory(dir / "a_directory");
    expect_refused({"--output", "missing/clip.raw", "clip.raw"},
                   "Unable to create missing/clip.raw: the directory missing does not exist; nothing was written\n");
    expect_refused({"--output", "a_directory", "clip.raw"}, "Unable to create a_directory: Is a directory\n");
    // Nor in place of one of the object's own files, there or lost.
    expect_refused({"--output", "a_directory/../Coding/clip_m1.raw", "clip.raw"},
                   "Unable to write a_directory/../Coding/clip_m1.raw: it is Coding/clip_m1.raw, a file of the object "
                   "itself; nothing was written\n");
    expect_refused({"--output", "./Coding/clip_k1.raw", "clip.raw"}, "it is Coding/clip_k1.raw, a file of the object");
    // Nor in place of a FIFO (or a device), directly or through a link.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", dir / "to_fifo");
    for (const std::string &output : {"fifo", "to_fifo"}) {
        expect_refused({"--output", output, "clip.raw"}, "Unable to write " + output + ": it is a pipe, and --output writes a regular file");
        EXPECT_TRUE(fs::is_fifo(dir / "fifo")) << output;
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_TRUE(fs::is_empty(dir / "a_directory"));
}

// A file named by a symlink is written where the link points; the link stays.
TEST_F(DecoderRun, OutputThroughASymlink)
{
    const std::string input = encoded_input("clip.raw", 9000, {"2", "1", "4", "8"});
    fs::create_directory(dir / "real");
    fs::create_symlink("real/clip.raw", dir / "link");
    const ToolResult r = decode({"--output", "link", "clip.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_TRUE(slurp(dir / "real/clip.raw") == input);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), {}), 1);
}

// Dotfiles: a base name with its dot, and an object written when their base
// name was empty is still found under the names it has.
TEST_F(DecoderRun, Dotfiles)
{
    const std::string bashrc = encoded_input(".bashrc", 5000, {"2", "1", "4", "8"});
    const std::string profile = encoded_input(".profile", 6000, {"2", "1", "4", "8"});
    fs::remove(dir / "Coding/.bashrc_k1");
    ASSERT_EQ(decode({".bashrc"}).status, 0);
    EXPECT_TRUE(slurp(dir / "Coding/.bashrc_decoded") == bashrc);

    // .profile's object as the encoder once named it.
    for (const auto &[now, before] : std::vector<std::pair<std::string, std::string>>{
             {".profile_k1", "_k1.profile"}, {".profile_k2", "_k2.profile"}, {".profile_m1", "_m1.profile"},
             {".profile_meta.txt", "_meta.txt"}, {".profile_checksums.txt", "_checksums.txt"}})
        fs::rename(dir / "Coding" / now, dir / "Coding" / before);
    fs::remove(dir / "Coding/_k2.profile");
    const ToolResult r = decode({".profile"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(dir / "Coding/_decoded.profile") == profile);
    EXPECT_TRUE(fs::exists(dir / "Coding/_k2.profile"));
}

}  // namespace

namespace {

// Pieces spread over n directories, piece i in the (i mod n)th.
struct Spread {
    const char *name;
    int directories, k, m;
};

std::ostream &operator<<(std::ostream &os, const Spread &s) { return os << s.name; }

class DecoderSpread : public Scratch, public ::testing::WithParamInterface<Spread> {
protected:
    std::string list(bool reversed = false) const
    {
        std::string text;
        for (int d = 0; d < GetParam().directories; ++d) {
            const int i = reversed ? GetParam().directories - 1 - d : d;
            text += (text.empty() ? "" : ",") + std::string("disk") + std::to_string(i);
        }
        return text;
    }
    std::map<std::string, std::string> all_files() const
    {
        std::map<std::string, std::string> files;
        for (int d = 0; d < GetParam().directories; ++d)
            for (const auto &entry : fs::directory_iterator(dir / ("disk" + std::to_string(d))))
                if (entry.is_regular_file() && entry.path().extension() != ".lock")
                    files[fs::relative(entry.path(), dir).string()] = slurp(entry.path());
        return files;
    }
};

// The pieces lie round-robin with every directory holding the metadata and
// checksum files; a whole directory lost still restores the file, its pieces
// are rebuilt only once it is back, and into it; the list in another order
// finds every piece.
TEST_P(DecoderSpread, ADirectoryLostAndReplacedByAnEmptyOne)
{
    const Spread &s = GetParam();
    const std::string input = encoded_input(
        "clip.raw", 40000, {std::to_string(s.k), std::to_string(s.m), "4", "8", "--spread", list()});
    const std::vector<std::string> names = piece_names("clip", ".raw", s.k, s.m);
    for (int id = 0; id < s.k + s.m; ++id)
        EXPECT_TRUE(fs::exists(dir / ("disk" + std::to_string(id % s.directories)) / names[size_t(id)])) << names[size_t(id)];
    const std::map<std::string, std::string> whole = all_files();
    for (int d = 1; d < s.directories; ++d)
        for (const char *leaf : {"clip_meta.txt", "clip_checksums.txt"})
            EXPECT_EQ(whole.at("disk" + std::to_string(d) + "/" + leaf), whole.at(std::string("disk0/") + leaf));
    EXPECT_FALSE(fs::exists(dir / "Coding"));

    const std::string last = "disk" + std::to_string(s.directories - 1);
    fs::remove_all(dir / last);
    ToolResult r = decode({"--verify", "--spread", list(), "clip.raw"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("Directory " + last + ": missing; its "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Directory disk0: present, "), std::string::npos) << r.out;
    r = decode({"--spread", list(), "--output", "restored.raw", "clip.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(dir / "restored.raw") == input);
    EXPECT_NE(r.err.find("not rebuilt, as their directory is missing: " + last + "/"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / last)) << "a missing directory was made: the pieces may have gone to the wrong disk";

    // A new, empty disk, and the list in another order: the pieces tell
    // which directory held which of the encoder's places.
    fs::create_directory(dir / last);
    r = decode({"--spread", list(true), "clip.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> after = all_files();
    after.erase("disk" + std::to_string(s.directories - 1) + "/clip_decoded.raw");  // the first of that list
    EXPECT_TRUE(after == whole) << "the directory was not made whole again";
    r = decode({"--verify", "--spread", list(true), "clip.raw"});
    EXPECT_EQ(r.status, 0) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Spread, DecoderSpread,
                         ::testing::Values(Spread{"two", 2, 2, 2}, Spread{"three", 3, 4, 2},
                                           Spread{"k_plus_m", 5, 3, 2}),
                         [](const ::testing::TestParamInfo<Spread> &info) { return std::string(info.param.name); });

// A piece symlinked in from another disk: kept as a link while it is
// intact, and rebuilt where it points, the link kept, when it is not.
TEST_F(DecoderRun, SymlinkedPieceIsRebuiltOnItsOwnDisk)
{
    const std::string input = encoded_input("clip.raw", 20000, {"3", "2", "4", "8"});
    fs::create_directory(dir / "disk");
    fs::rename(dir / "Coding/clip_k2.raw", dir / "disk/clip_k2.raw");
    fs::create_symlink("../disk/clip_k2.raw", dir / "Coding/clip_k2.raw");
    const std::string piece = slurp(dir / "disk/clip_k2.raw");
    fs::remove(dir / "Coding/clip_m1.raw");
    ASSERT_EQ(decode({"clip.raw"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "Coding/clip_k2.raw"));

    std::string damaged = piece;
    damaged[5] ^= 1;
    put(dir / "disk/clip_k2.raw", damaged);
    const ToolResult r = decode({"clip.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "Coding/clip_k2.raw"));
    EXPECT_TRUE(slurp(dir / "disk/clip_k2.raw") == piece);
    EXPECT_TRUE(slurp(dir / "Coding/clip_decoded.raw") == input);

    fs::remove(dir / "disk/clip_k2.raw");  // lost, its disk still there
    ASSERT_EQ(decode({"clip.raw"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "Coding/clip_k2.raw"));
    EXPECT_TRUE(slurp(dir / "disk/clip_k2.raw") == piece);
}

// The first directory of a spread (by path), where a repair's commit record
// goes, missing: the file is restored all the same, and nothing is written
// back until it is there again (the run failed at its record, restoring
// nothing). Then the pieces are rebuilt.
TEST_F(DecoderRun, SpreadWithItsRecordDirectoryMissing)
{
    const std::string input = encoded_input("clip.raw", 30000, {"3", "3", "4", "8", "--spread", "d1,d2,d3"});
    fs::remove_all(dir / "d1");
    flip_byte(dir / "d2/clip_k2.raw", 100);
    auto files = [&] {
        std::map<std::string, std::string> found;
        for (const char *d : {"d2", "d3"})
            for (const auto &entry : fs::recursive_directory_iterator(dir / d))
                if (entry.is_regular_file()) found[fs::relative(entry.path(), dir).string()] = slurp(entry.path());
        return found;
    };
    const auto before = files();
    ToolResult r = decode({"--spread", "d3,d2,d1", "--output", "out", "clip.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(dir / "out") == input);
    EXPECT_NE(r.err.find("d1, which would hold the repair's commit record, is missing: the file is restored, and "
                         "nothing was written back"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(files() == before) << "a repair was written without its commit record";
    EXPECT_FALSE(fs::exists(dir / "d1"));

    fs::create_directory(dir / "d1");
    r = decode({"--spread", "d3,d2,d1", "--output", "out", "clip.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decode({"--verify", "--spread", "d1,d2,d3", "clip.raw"}).status, 0);
}

// One directory under two names is refused as the encoder refuses it, not
// taken for another run holding the lock.
TEST_F(DecoderRun, SpreadOverOneDirectoryTwiceIsRefused)
{
    encoded_input("clip.raw", 5000, {"2", "1", "4", "8", "--spread", "d1,d2"});
    fs::create_directory_symlink("d1", dir / "alias");
    for (const bool verify : {false, true}) {
        std::vector<std::string> args = {"--spread", "d1,alias,d2", "clip.raw"};
        if (verify) args.insert(args.begin(), "--verify");
        const ToolResult r = decode(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "--spread lists d1 and alias, which are one directory; nothing was written\n");
    }
    EXPECT_FALSE(fs::exists(dir / "d1/clip_decoded.raw"));
}

// A --spread list naming a directory of another file's object (another
// argument, or the same one encoded elsewhere) is refused: the repair
// rewrote that object's metadata and checksum files with this one's.
TEST_F(DecoderRun, SpreadOverAnotherObjectsDirectoryIsRefused)
{
    for (const bool same_argument : {false, true}) {
        SCOPED_TRACE(same_argument ? "a.bin of another directory" : "y/a.bin");
        fs::remove_all(dir / "p");
        for (const char *sub : {"p/x", "p/y", "p/d1", "p/d2", "p/d3", "p/other"}) fs::create_directories(dir / sub);
        put(dir / "p/x/a.bin", std::string(30000, 'x'));
        put(dir / "p/y/a.bin", std::string(40000, 'y'));
        const std::string x = same_argument ? "a.bin" : "x/a.bin", y = same_argument ? "a.bin" : "y/a.bin";
        const std::string cwd_x = (dir / (same_argument ? "p/x" : "p")).string();
        const std::string cwd_y = (dir / (same_argument ? "p/y" : "p")).string();
        const std::string up = same_argument ? "../" : "";
        ASSERT_EQ(run_tool(VASKEL_ENCODER_PATH, {"--spread", up + "d1," + up + "d2," + up + "d3", x, "4", "2"}, cwd_x).status, 0);
        ASSERT_EQ(run_tool(VASKEL_ENCODER_PATH, {"--coding-dir", up + "other", y, "2", "1"}, cwd_y).status, 0);
        std::map<std::string, std::string> before;
        for (const auto &entry : fs::directory_iterator(dir / "p/other"))
            if (entry.is_regular_file()) before[entry.path().filename().string()] = slurp(entry.path());
        fs::remove(dir / "p/d1/a_k1.bin");
        for (const bool verify : {true, false}) {
            std::vector<std::string> args = {"--spread", up + "d1," + up + "d2," + up + "other", x};
            if (verify) args.insert(args.begin(), "--verify");
            const ToolResult r = run_tool(VASKEL_DECODER_PATH, args, cwd_x);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(up + "other holds the object encoded from "), std::string::npos) << r.err;
        }
        std::map<std::string, std::string> after;
        for (const auto &entry : fs::directory_iterator(dir / "p/other"))
            if (entry.is_regular_file()) after[entry.path().filename().string()] = slurp(entry.path());
        EXPECT_TRUE(after == before) << "the other object's files changed";
        EXPECT_EQ(run_tool(VASKEL_DECODER_PATH, {"--verify", "--coding-dir", up + "other", y}, cwd_y).status, 0);
    }
}

// A link that leads to another of the object's files is no disk of its
// own: rebuilt where it points, k2 would overwrite k3 (or the metadata), so
// it is replaced by a file and the object ends intact.
TEST_F(DecoderRun, SymlinkToAnotherFileOfTheObjectIsReplaced)
{
    const std::string input = encoded_input("clip.raw", 20000, {"3", "2", "4", "8"});
    const auto whole = coding();
    for (const std::string &to : {"clip_k3.raw", "clip_meta.txt", "../Coding/clip_m1.raw"}) {
        SCOPED_TRACE(to);
        restore(whole);
        fs::remove(dir / "Coding/clip_k2.raw");
        fs::create_symlink(to, dir / "Coding/clip_k2.raw");
        const ToolResult r = decode({"clip.raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(fs::is_symlink(dir / "Coding/clip_k2.raw"));
        EXPECT_TRUE(slurp(dir / "Coding/clip_decoded.raw") == input);
        auto after = coding();
        after.erase("clip_decoded.raw");
        EXPECT_TRUE(after == whole) << "a piece or the metadata was overwritten";
        EXPECT_EQ(decode({"--verify", "clip.raw"}).status, 0);
    }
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

}  // namespace

// ---- crafted and damaged objects ---------------------------------------------

namespace {

// A line of a checksum file as its writer seals it.
std::string sealed_line(int n, const std::string &body)
{
    const std::string line = std::to_string(n) + " " + body;
    char crc[16];
    std::snprintf(crc, sizeof crc, " %08x\n", vaskel_tool::crc32c(line.data(), int64_t(line.size())));
    return line + crc;
}

// `text` with both copies of line n replaced.
std::string with_sealed_line(std::string text, int n, const std::string &body)
{
    const std::string start = "\n" + std::to_string(n) + " ", line = sealed_line(n, body);
    for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + line.size()))
        text.replace(at + 1, text.find('\n', at + 1) - at, line);
    return text;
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

}  // namespace

namespace {

// A checksum file with a damaged line in one directory: the others' copies,
// as written, are intact, and a repair leaves all of them alike.
TEST_F(DecoderRun, ASpreadChecksumFileWithADamagedLine)
{
    encoded_input("clip.raw", 30000, {"2", "1", "4", "8", "--spread", "a,b,c"});
    std::string sums = slurp(dir / "a/clip_checksums.txt");
    const size_t at = sums.find(" k2 ");
    ASSERT_NE(at, std::string::npos);
    sums[at + 4] = sums[at + 4] == '0' ? '1' : '0';
    put(dir / "a/clip_checksums.txt", sums);
    ToolResult r = decode({"--verify", "--spread", "a,b,c", "clip.raw"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("a/clip_checksums.txt: a line is damaged"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("b/clip_checksums.txt: intact\nDirectory c"), std::string::npos) << r.out;
    ASSERT_EQ(decode({"--spread", "a,b,c", "clip.raw"}).status, 0);
    EXPECT_EQ(slurp(dir / "a/clip_checksums.txt"), slurp(dir / "b/clip_checksums.txt"));
    EXPECT_EQ(slurp(dir / "c/clip_checksums.txt"), slurp(dir / "b/clip_checksums.txt"));
    r = decode({"--verify", "--spread", "c,b,a", "clip.raw"});
    EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
