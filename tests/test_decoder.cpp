// vaskelDecoder, run as a user runs it: vaskelEncoder makes a Coding
// directory in a scratch directory, pieces are deleted or damaged, and the
// decoder must give back the input and the pieces byte for byte, or refuse
// with status 1 and leave the directory as it found it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "support.h"
#include "tool_runner.h"

namespace fs = std::filesystem;
using namespace vaskel_test;

namespace {

std::string slurp(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void put(const fs::path &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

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

    // Every file of the Coding directory with its bytes.
    std::map<std::string, std::string> coding() const
    {
        std::map<std::string, std::string> files;
        for (const auto &entry : fs::directory_iterator(dir / "Coding"))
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
    ASSERT_EQ(original.size(), pieces.size() + 3);  // and clip_meta.txt, clip_checksums.txt, clip.lock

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
};

std::ostream &operator<<(std::ostream &os, const Geometry &g) { return os << g.name; }

class DecoderGeometry : public Scratch, public ::testing::WithParamInterface<Geometry> {};

TEST_P(DecoderGeometry, LostPiecesComeBack)
{
    const Geometry &g = GetParam();
    const std::string input = encoded_input(g.argument, g.bytes, g.params);
    const std::map<std::string, std::string> original = coding();
    const int k = std::stoi(g.params[0]), m = std::stoi(g.params[1]);
    const std::string leaf = fs::path(g.argument).filename().string();
    const size_t dot = leaf.find('.');
    const std::string base = leaf.substr(0, dot), ext = dot == std::string::npos ? "" : leaf.substr(dot);
    const std::vector<std::string> pieces = piece_names(base, ext, k, m);
    for (const std::string &piece : pieces) ASSERT_EQ(original.count(piece), 1u) << piece;
    for (int id : g.lost) fs::remove(dir / "Coding" / pieces[id]);

    const ToolResult r = decode({g.argument, g.engine});
    ASSERT_EQ(r.status, 0) << r.err;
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
        Geometry{"sssm_nothing_lost", "sssm", "clip.raw", {"4", "2", "8", "8"}, 20000, {}}),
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

TEST_F(DecoderRefusal, DamagedMetadata)
{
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
        {"clip.raw\n7520\n4 0 4 8 30080\n4\n30000\n", "k (4) and m (0) must be positive"},
        {"clip.raw\n7520\n4 2 33 8 30080\n4\n30000\n", "w (33) must be 1 to 32"},
        {"clip.raw\n7520\n4 2 2 8 30080\n4\n30000\n", "k + m (6) devices do not fit in GF(2^2)"},
        {"clip.raw\n7520\n4 2 4 12 30080\n4\n30000\n", "packetsize (12) must be a positive multiple of 8"},
        {"clip.raw\n7000\n4 2 4 8 28000\n4\n30000\n", "must be a multiple of w * packetsize (32)"},
        {"clip.raw\n7520\n4 2 4 8 30000\n4\n30000\n", "line 3 gives 30000 data bytes, but k * bytes per device is 30080"},
        {"clip.raw\n7520\n4 2 4 8 30080\n4\n30081\n", "the data size (30081) must be 0 to 30080"},
        {"clip.raw\n1073741824\n4 2 4 8 4294967296\n4\n30000\n",
         "the data staging buffer (k * chunk * chunks) is 4294967296 bytes; byte counts must stay below 2^31"},
        // Geometries no encode can have made, refused before any of their
        // products is formed or anything is allocated.
        {"clip.raw\n0\n64 65536 32 8 0\n32\n0\n", "m * chunk is 68719476736 bytes"},
        {"clip.raw\n0\n2147483647 2 8 256 0\n8\n0\n", "k * chunk is 18014398501093376 bytes"},
        {"clip.raw\n0\n2147483647 1 32 8 0\n32\n0\n", "k * chunk is 2251799812636672 bytes"},
        {"clip.raw\n0\n1 2147483646 32 8 0\n32\n0\n", "m * chunk is 2251799811588096 bytes"},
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
    // Chunks of 64 MiB: four stream slots of six pieces take 1.5 GiB.
    fs::remove_all(dir / "Coding");
    encoded_input("clip.raw", 30000, {"4", "2", "8", "2048"});
    fs::remove(dir / "Coding/clip_k1.raw");
    const std::map<std::string, std::string> before = coding();
    const ToolResult r = run_tool("/bin/sh", {"-c", "ulimit -v 1048576 && exec \"$0\" clip.raw", VASKEL_DECODER_PATH},
                                  dir.string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bytes of memory; 1073741824 are available. Nothing was written."), std::string::npos)
        << r.err;
    EXPECT_TRUE(coding() == before) << "the Coding directory changed";
#endif
}

TEST_F(DecoderRefusal, CommandLine)
{
    expect_refused({}, "usage: vaskelDecoder filename [engine]");
    expect_refused({"clip.raw", "gpu"}, "usage: vaskelDecoder filename [engine]\n\nBad engine: gm, sm or sssm\n\n");
    expect_refused({"clip.raw", "gm", "extra"}, "usage: vaskelDecoder filename [engine]");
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
    EXPECT_NE(r.err.find("Unable to write Coding/clip_decoded.raw"), std::string::npos) << r.err;
    std::map<std::string, std::string> after;
    for (const auto &entry : fs::directory_iterator(dir / "Coding"))
        if (entry.is_regular_file()) after[entry.path().filename().string()] = slurp(entry.path());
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

}  // namespace
