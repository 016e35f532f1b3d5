// vaskelDecoder's refusals: what it cannot decode, read or write, it refuses
// with status 1 and leaves the Coding directory as it found it.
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

TEST_F(DecoderRefusal, UnreadablePieceOrUnwritableOutput)
{
    // A directory where a piece should be is a lost piece, but none to
    // overwrite: the file is restored from the others, the directory left.
    fs::remove(dir / "Coding/clip_m1.raw");
    fs::create_directory(dir / "Coding/clip_m1.raw");
    const ToolResult lost = decode({"clip.raw"});
    EXPECT_EQ(lost.status, 0) << lost.err;
    EXPECT_NE(lost.err.find("Lost Coding/clip_m1.raw: it is a directory, not a regular file"), std::string::npos)
        << lost.err;
    EXPECT_TRUE(slurp(dir / "Coding/clip_decoded.raw") == input);
    EXPECT_TRUE(fs::is_directory(dir / "Coding/clip_m1.raw"));
    fs::remove(dir / "Coding/clip_m1.raw");
    fs::remove(dir / "Coding/clip_decoded.raw");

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
    for (const std::string output : {"fifo", "to_fifo"}) {
        expect_refused({"--output", output, "clip.raw"}, "Unable to write " + output + ": it is a pipe, and --output writes a regular file");
        EXPECT_TRUE(fs::is_fifo(dir / "fifo")) << output;
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_TRUE(fs::is_empty(dir / "a_directory"));
}

// A file named by a symlink is written where the link points; the link stays.

}  // namespace
