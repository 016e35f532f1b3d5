// vaskelDecoder over objects spread across directories, and pieces that are
// symbolic links to other disks.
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
    for (const char *to : {"clip_k3.raw", "clip_meta.txt", "../Coding/clip_m1.raw"}) {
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
