// The one commit point of a run, tried at every instant: a re-encode and a
// repair killed at each of their writes, flushes, renames and removals in
// turn (tests/kill_shim.c), after which --verify changes nothing and a
// decode gives the old or the new bytes, never a mix, and once the new
// bytes have appeared at one kill point they appear at every later one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "commit_record.h"
#include "support.h"
#include "tool_runner.h"

namespace fs = std::filesystem;
using namespace vaskel_test;

namespace {

std::string random_text(size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    const std::vector<char> bytes = random_bytes(size, rng);
    return std::string(bytes.begin(), bytes.end());
}

// Every file under the directories `places` of `dir` with its bytes, the
// work directories' included, by their paths from `dir`.
std::map<std::string, std::string> tree(const fs::path &dir, const std::vector<std::string> &places = {"Coding"})
{
    std::map<std::string, std::string> files;
    for (const std::string &place : places)
        for (const auto &entry : fs::recursive_directory_iterator(dir / place))
            if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = slurp(entry.path());
    return files;
}

class Commit : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vaskel_commit_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    // A tool run, killed at call `kill_at` of the shim (0: counted only,
    // the count left in `count`), with a byte appended at call N of
    // `append_at`, "N:PATH", when given.
    ToolResult run(const char *tool, const std::vector<std::string> &args, long kill_at = -1, long *count = nullptr,
                   const std::string &append_at = "", int signal = SIGKILL)
    {
        std::vector<std::string> all = {"VASKEL_KILL_SIGNAL=" + std::to_string(signal)};
        if (kill_at >= 0) {
            const char *asan = std::getenv("ASAN_OPTIONS");
            all.insert(all.end(),
                       {"LD_PRELOAD=" + std::string(VASKEL_KILL_SHIM_PATH), "VASKEL_KILL_AT=" + std::to_string(kill_at),
                        "VASKEL_KILL_COUNT=" + (dir / "count").string(),
                        // The shim comes before the sanitizer's runtime.
                        "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
        }
        if (!append_at.empty()) all.push_back("VASKEL_APPEND_AT=" + append_at);
        all.push_back(tool);
        all.insert(all.end(), args.begin(), args.end());
        const ToolResult r = run_tool("/usr/bin/env", all, dir.string());
        if (count != nullptr) *count = std::stol(slurp(dir / "count"));
        return r;
    }

    void restore(const std::map<std::string, std::string> &files)
    {
        for (const std::string &place : places) {
            fs::remove_all(dir / place);
            fs::create_directory(dir / place);
        }
        for (const auto &[name, bytes] : files) {
            fs::create_directories((dir / name).parent_path());
            put(dir / name, bytes);
        }
    }

    // The decoder's arguments for the object in `places`.
    std::vector<std::string> decoder_args(std::vector<std::string> args) const
    {
        if (places.size() > 1) {
            std::string list;
            for (const std::string &place : places) list += (list.empty() ? "" : ",") + place;
            args.insert(args.begin(), {"--spread", list});
        }
        return args;
    }

    // Kills `tool args` at each of its calls in turn, from the object
    // `before`; after each kill, --verify must leave the directory as it
    // is, and a decode must give `old_bytes` or `new_bytes`, the new ones
    // from the first kill point that gives them on. Returns the number of
    // kill points.
    long every_kill_point(const std::map<std::string, std::string> &before, const char *tool,
                          const std::vector<std::string> &args, const std::string &old_bytes,
                          const std::string &new_bytes)
    {
        restore(before);
        long points = 0;
        const ToolResult whole = run(tool, args, 0, &points);
        EXPECT_EQ(whole.status, 0) << whole.err;
        EXPECT_GT(points, 10);
        bool committed = false;
        for (long n = 1; n <= points; ++n) {
            SCOPED_TRACE("killed at call " + std::to_string(n) + " of " + std::to_string(points));
            restore(before);
            const ToolResult killed = run(tool, args, n);
            EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;

            const auto left = tree(dir, places);
            const ToolResult verify = run(VASKEL_DECODER_PATH, decoder_args({"--verify", "clip.raw"}));
            // 3: the old object, intact, of an input that has changed since.
            EXPECT_TRUE(verify.status == 0 || verify.status == 2 || verify.status == 3) << verify.out << verify.err;
            EXPECT_TRUE(tree(dir, places) == left) << "--verify changed the directory";

            const ToolResult decode = run(VASKEL_DECODER_PATH, decoder_args({"clip.raw"}));
            EXPECT_EQ(decode.status, 0) << decode.err;
            const std::string decoded = slurp(dir / places[0] / "clip_decoded.raw");
            if (decoded == new_bytes) {
                committed = true;
            } else {
                EXPECT_EQ(decoded, old_bytes) << "neither the old nor the new bytes";
                EXPECT_FALSE(committed) << "the old bytes after a kill point that gave the new";
            }
            // Settled: nothing of the killed run is left, and the object is whole.
            for (const std::string &place : places) {
                EXPECT_TRUE(!fs::exists(dir / place / ".vaskel") || fs::is_empty(dir / place / ".vaskel")) << place;
                // Nor a temporary of the decoded file, linked before its rename.
                for (const auto &entry : fs::directory_iterator(dir / place)) {
                    const std::string name = entry.path().filename().string();
                    EXPECT_TRUE(name[0] != '.' || name == ".vaskel") << place << "/" << name;
                }
            }
            const ToolResult after = run(VASKEL_DECODER_PATH, decoder_args({"--verify", "clip.raw"}));
            // 3 when the file encoded from is there and holds other bytes.
            const bool stale = fs::exists(dir / "clip.raw") && slurp(dir / "clip.raw") != decoded;
            EXPECT_EQ(after.status, stale ? 3 : 0) << after.out;
        }
        EXPECT_TRUE(committed);
        return points;
    }

    fs::path dir;
    std::vector<std::string> places = {"Coding"};  // the object's directories
};

// A re-encode that changes the content, the size and k.
TEST_F(Commit, AReEncodeKilledAnywhereLeavesTheOldObjectOrTheNew)
{
    const std::string old_bytes = random_text(5000, 1), new_bytes = random_text(7001, 2);
    put(dir / "clip.raw", old_bytes);
    ASSERT_EQ(run(VASKEL_ENCODER_PATH, {"clip.raw", "2", "1", "4", "8"}).status, 0);
    const auto before = tree(dir);
    put(dir / "clip.raw", new_bytes);
    every_kill_point(before, VASKEL_ENCODER_PATH, {"clip.raw", "3", "2", "4", "8"}, old_bytes, new_bytes);
}

// The same over three directories, the commit record in one of them: a
// kill at any instant leaves the old object or the new across all three,
// and the pieces of the old geometry go only after the commit.
TEST_F(Commit, ASpreadReEncodeKilledAnywhereLeavesTheOldObjectOrTheNew)
{
    places = {"disk2", "disk1", "disk3"};
    const std::string old_bytes = random_text(6000, 4), new_bytes = random_text(4001, 5);
    put(dir / "clip.raw", old_bytes);
    for (const std::string &place : places) fs::create_directory(dir / place);
    ASSERT_EQ(run(VASKEL_ENCODER_PATH, {"--spread", "disk2,disk1,disk3", "clip.raw", "3", "2", "4", "8"}).status, 0);
    const auto before = tree(dir, places);
    put(dir / "clip.raw", new_bytes);
    every_kill_point(before, VASKEL_ENCODER_PATH, {"clip.raw", "2", "1", "4", "8", "--spread=disk2,disk1,disk3"},
                     old_bytes, new_bytes);
    for (const char *stale : {"disk3/clip_k3.raw", "disk2/clip_m1.raw", "disk1/clip_m2.raw"})
        EXPECT_FALSE(fs::exists(dir / stale)) << stale;
    for (const char *piece : {"disk2/clip_k1.raw", "disk1/clip_k2.raw", "disk3/clip_m1.raw"})
        EXPECT_TRUE(fs::exists(dir / piece)) << piece;
}

// The same from a pipe, which the encoder copies into a file of no name
// before it codes: a kill while it copies or codes leaves the old object.
TEST_F(Commit, APipedEncodeKilledAnywhereLeavesTheOldObjectOrTheNew)
{
    const std::string old_bytes = random_text(5000, 8), new_bytes = random_text(9001, 9);
    ASSERT_EQ(mkfifo((dir / "feed").c_str(), 0600), 0);
    // The writer runs without the shim, so that only the encoder's calls
    // count; the encoder reads the FIFO, a pipe, as its standard input.
    auto piped = [](const std::string &file) {
        return std::vector<std::string>{"-c",
                                        "env -u LD_PRELOAD cat " + file + " > feed & exec \"$0\" - 3 2 4 8 --name "
                                        "clip.raw < feed",
                                        VASKEL_ENCODER_PATH};
    };
    put(dir / "old.raw", old_bytes);
    put(dir / "new.raw", new_bytes);
    const ToolResult first = run("/bin/sh", piped("old.raw"));
    ASSERT_EQ(first.status, 0) << first.err;
    const auto before = tree(dir);
    const long points = every_kill_point(before, "/bin/sh", piped("new.raw"), old_bytes, new_bytes);
    EXPECT_GT(points, 20) << "the spool's writes and the commit's are counted";
    EXPECT_FALSE(fs::exists(dir / "clip.raw"));
}

// Ctrl-C or kill at any instant of a re-encode: before the commit point the
// run removes what it made and ends as the signal asks, leaving the old
// object and nothing else; past it the commit is finished first, and the
// new object is whole. Either way the work directory is left empty.
TEST_F(Commit, ASignalledEncodeLeavesNothingBehind)
{
    const std::string old_bytes = random_text(5000, 9), new_bytes = random_text(7001, 10);
    put(dir / "clip.raw", old_bytes);
    ASSERT_EQ(run(VASKEL_ENCODER_PATH, {"clip.raw", "2", "1", "4", "8"}).status, 0);
    const auto before = tree(dir);
    put(dir / "clip.raw", new_bytes);
    const std::vector<std::string> args = {"clip.raw", "3", "2", "4", "8"};
    long points = 0;
    ASSERT_EQ(run(VASKEL_ENCODER_PATH, args, 0, &points).status, 0);
    for (const int signal : {SIGTERM, SIGINT}) {
        for (long n = 1; n <= points; ++n) {
            SCOPED_TRACE("signal " + std::to_string(signal) + " at call " + std::to_string(n) + " of " +
                         std::to_string(points));
            restore(before);
            const ToolResult r = run(VASKEL_ENCODER_PATH, args, n, nullptr, "", signal);
            EXPECT_EQ(r.status, 128 + signal) << r.err;
            EXPECT_TRUE(!fs::exists(dir / "Coding/.vaskel") || fs::is_empty(dir / "Coding/.vaskel"))
                << "left in the work directory";
            const ToolResult decode = run(VASKEL_DECODER_PATH, {"--output", "out", "clip.raw"});
            EXPECT_EQ(decode.status, 0) << decode.err;
            const std::string decoded = slurp(dir / "out");
            EXPECT_TRUE(decoded == old_bytes || decoded == new_bytes) << "neither the old nor the new bytes";
            EXPECT_EQ(decode.err.find("Rolled"), std::string::npos) << decode.err;
        }
    }
}

// A spread re-encode killed past its commit point, its directories given
// again under other paths (the first one, holding the record, renamed, as
// a remount would): the record is found where it is and the new object put
// in place. Given without the record's directory, nothing is removed, and
// the run says why.
TEST_F(Commit, TheRecordIsFoundWhereverItsDirectoryIsNow)
{
    places = {"d1", "d2", "d3"};
    const std::string old_bytes = random_text(6000, 11), new_bytes = random_text(5003, 12);
    put(dir / "clip.raw", old_bytes);
    for (const std::string &place : places) fs::create_directory(dir / place);
    const std::vector<std::string> args = {"--spread", "d1,d2,d3", "clip.raw", "3", "2", "4", "8"};
    ASSERT_EQ(run(VASKEL_ENCODER_PATH, args).status, 0);
    const auto before = tree(dir, places);
    put(dir / "clip.raw", new_bytes);
    long points = 0;
    ASSERT_EQ(run(VASKEL_ENCODER_PATH, args, 0, &points).status, 0);
    int tried = 0;
    std::error_code ignored;
    for (long n = 1; n <= points; ++n) {
        restore(before);
        ASSERT_EQ(run(VASKEL_ENCODER_PATH, args, n).status, 128 + SIGKILL);
        // Past the commit point, with temporaries left outside the record's directory.
        bool elsewhere = false;
        for (const char *d : {"d2", "d3"})
            for (const auto &entry : fs::directory_iterator(dir / d / ".vaskel", fs::directory_options::none, ignored))
                elsewhere = elsewhere || entry.path().filename().string().find("-dir") == std::string::npos;
        if (!fs::exists(dir / "d1/.vaskel/commit.clip") || !elsewhere) continue;
        SCOPED_TRACE("killed at call " + std::to_string(n) + " of " + std::to_string(points));
        ++tried;
        fs::rename(dir / "d1", dir / "e1");
        const auto left = tree(dir, {"e1", "d2", "d3"});
        const ToolResult partial = run(VASKEL_DECODER_PATH, {"--spread", "d2,d3", "--output", "out", "clip.raw"});
        EXPECT_EQ(partial.status, 1) << partial.err;
        EXPECT_NE(partial.err.find("the directory that would hold its commit record is missing or not among those given"),
                  std::string::npos)
            << partial.err;
        EXPECT_TRUE(tree(dir, {"e1", "d2", "d3"}) == left) << "removed without the record's directory";
        const ToolResult whole = run(VASKEL_DECODER_PATH, {"--spread", "d3,e1,d2", "--output", "out", "clip.raw"});
        EXPECT_EQ(whole.status, 0) << whole.err;
        EXPECT_TRUE(slurp(dir / "out") == new_bytes) << "not the committed object";
        EXPECT_NE(whole.err.find("Rolled forward"), std::string::npos) << whole.err;
        fs::remove_all(dir / "e1");
    }
    EXPECT_GT(tried, 0);
}

// A spread re-encode killed past its commit point, then one of its
// directories missing (a disk not mounted): the decode restores the new
// file and writes nothing back while the record stays. A directory made
// anew in its place holds none of the run's files: the commit is finished
// without them and the decode rebuilds them. When the old disk comes back
// after all, what the run left on it is removed.
TEST_F(Commit, ACommitWithADirectoryMissingIsFinishedOnceItIsBackOrMadeAnew)
{
    places = {"d1", "d2", "d3"};
    const std::string old_bytes = random_text(6000, 13), new_bytes = random_text(5003, 14);
    put(dir / "clip.raw", old_bytes);
    for (const std::string &place : places) fs::create_directory(dir / place);
    const std::vector<std::string> args = {"--spread", "d1,d2,d3", "clip.raw", "3", "2", "4", "8"};
    ASSERT_EQ(run(VASKEL_ENCODER_PATH, args).status, 0);
    const auto before = tree(dir, places);
    put(dir / "clip.raw", new_bytes);
    long points = 0;
    ASSERT_EQ(run(VASKEL_ENCODER_PATH, args, 0, &points).status, 0);
    int tried = 0;
    std::error_code ignored;
    const std::vector<std::string> decode = {"--spread", "d1,d2,d3", "--output", "out", "clip.raw"};
    for (long n = 1; n <= points; ++n) {
        restore(before);
        fs::remove_all(dir / "away");
        ASSERT_EQ(run(VASKEL_ENCODER_PATH, args, n).status, 128 + SIGKILL);
        bool pending = false;  // a temporary of the run still in d3
        for (const auto &entry : fs::directory_iterator(dir / "d3/.vaskel", fs::directory_options::none, ignored))
            pending = pending || entry.path().filename().string().find("-dir") == std::string::npos;
        if (!fs::exists(dir / "d1/.vaskel/commit.clip") || !pending) continue;
        SCOPED_TRACE("killed at call " + std::to_string(n) + " of " + std::to_string(points));
        ++tried;
        const auto killed = tree(dir, places);
        auto away = [&] {
            fs::rename(dir / "d3", dir / "away");
            const ToolResult r = run(VASKEL_DECODER_PATH, decode);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(slurp(dir / "out") == new_bytes);
            EXPECT_NE(r.err.find("is missing: its files there are put in place once it is back: the file is restored, "
                                 "and nothing was written back"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(fs::exists(dir / "d1/.vaskel/commit.clip"));
        };
        away();
        fs::rename(dir / "away", dir / "d3");  // back: the commit is finished
        ToolResult r = run(VASKEL_DECODER_PATH, decode);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(slurp(dir / "out") == new_bytes);
        EXPECT_NE(r.err.find("Rolled forward"), std::string::npos) << r.err;
        EXPECT_EQ(run(VASKEL_DECODER_PATH, {"--spread", "d1,d2,d3", "--verify", "clip.raw"}).status, 0);

        restore(killed);
        away();
        fs::create_directory(dir / "d3");
        r = run(VASKEL_DECODER_PATH, decode);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(slurp(dir / "out") == new_bytes);
        EXPECT_NE(r.err.find("d3 holds none of what an interrupted run put there: it was made anew"), std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(dir / "d1/.vaskel/commit.clip"));

        // Its metadata and checksum files, of the object before, then
        // disagree with the others: that is for the decode to refuse.
        fs::remove_all(dir / "d3");
        fs::rename(dir / "away", dir / "d3");
        r = run(VASKEL_DECODER_PATH, decode);
        EXPECT_NE(r.err.find(" files an interrupted run left in a directory that was away"), std::string::npos)
            << r.err;
        EXPECT_TRUE(fs::is_empty(dir / "d3/.vaskel"));
    }
    EXPECT_GT(tried, 0);
}

// A repair of a piece that is a symbolic link of the user's to another
// disk, rebuilt where the link leads, killed at any instant: the next run
// settles what the killed one left on that disk too.
TEST_F(Commit, ARepairThroughALinkKilledAnywhereLeavesNothingOnTheLinkedDisk)
{
    const std::string bytes = random_text(9000, 15);
    put(dir / "clip.raw", bytes);
    ASSERT_EQ(run(VASKEL_ENCODER_PATH, {"clip.raw", "3", "2", "4", "8"}).status, 0);
    const auto before = tree(dir);
    auto lost_behind_a_link = [&] {
        restore(before);
        fs::remove_all(dir / "disk");
        fs::create_directory(dir / "disk");
        fs::remove(dir / "Coding/clip_k2.raw");
        fs::create_symlink("../disk/clip_k2.raw", dir / "Coding/clip_k2.raw");
    };
    const std::vector<std::string> decode = {"--output", "out", "clip.raw"};
    lost_behind_a_link();
    long points = 0;
    ASSERT_EQ(run(VASKEL_DECODER_PATH, decode, 0, &points).status, 0);
    ASSERT_TRUE(fs::is_regular_file(dir / "disk/clip_k2.raw")) << "not rebuilt where the link leads";
    for (long n = 1; n <= points; ++n) {
        SCOPED_TRACE("killed at call " + std::to_string(n) + " of " + std::to_string(points));
        lost_behind_a_link();
        ASSERT_EQ(run(VASKEL_DECODER_PATH, decode, n).status, 128 + SIGKILL);
        const ToolResult r = run(VASKEL_DECODER_PATH, decode);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(slurp(dir / "out") == bytes);
        EXPECT_TRUE(!fs::exists(dir / "disk/.vaskel") || fs::is_empty(dir / "disk/.vaskel")) << "left on the linked disk";
        EXPECT_TRUE(fs::is_regular_file(dir / "disk/clip_k2.raw"));
    }
}

// An input written while it is encoded (a byte appended at the run's first
// write, before the rest is read) is refused: the pieces would hold bytes
// it never held at once. The object before stays, and nothing is left.
TEST_F(Commit, AnInputWrittenWhileEncodedIsRefused)
{
    const std::string bytes = random_text(9000, 6);
    put(dir / "clip.raw", bytes);
    ASSERT_EQ(run(VASKEL_ENCODER_PATH, {"clip.raw", "2", "1", "4", "8"}).status, 0);
    const auto before = tree(dir);
    put(dir / "clip.raw", random_text(9000, 7));
    const ToolResult r = run(VASKEL_ENCODER_PATH, {"clip.raw", "3", "2", "4", "8"}, 0, nullptr,
                             "1:" + (dir / "clip.raw").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unable to encode clip.raw: it changed while it was read; nothing was written."),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(tree(dir) == before) << "the object changed, or temporaries were left";
    const ToolResult decode = run(VASKEL_DECODER_PATH, {"--output", "out", "clip.raw"});
    ASSERT_EQ(decode.status, 0) << decode.err;
    EXPECT_TRUE(slurp(dir / "out") == bytes);
}

// A repair of a lost piece and a damaged one: the object's bytes are the
// same before and after, and the pieces must end whole.
TEST_F(Commit, ARepairKilledAnywhereIsFinishedByTheNextRun)
{
    const std::string bytes = random_text(9000, 3);
    put(dir / "clip.raw", bytes);
    ASSERT_EQ(run(VASKEL_ENCODER_PATH, {"clip.raw", "3", "2", "4", "8"}).status, 0);
    fs::remove(dir / "Coding/clip_k2.raw");
    std::string piece = slurp(dir / "Coding/clip_m1.raw");
    piece[100] ^= 1;
    put(dir / "Coding/clip_m1.raw", piece);
    const auto before = tree(dir);
    every_kill_point(before, VASKEL_DECODER_PATH, {"clip.raw"}, bytes, bytes);
}

// A run stopped past its commit point, as a record and temporaries in the
// work directory say, its record then damaged or crafted: the record is not
// believed, and nothing is renamed or removed, by either tool. The record
// renames a copy of a piece over that piece, so that a roll-forward would
// change no byte of the object but the temporary would go.
TEST_F(Commit, ADamagedOrCraftedRecordIsRefused)
{
    put(dir / "clip.raw", random_text(9000, 8));
    ASSERT_EQ(run(VASKEL_ENCODER_PATH, {"clip.raw", "3", "2", "4", "8"}).status, 0);
    fs::create_directory(dir / "outside");
    put(dir / "outside/victim.txt", "the user's own\n");
    const std::string run_tag = "0123abcd";
    auto record = [&](std::vector<std::string> directories, size_t directory, const std::string &final) {
        vaskel_tool::CommitRecord r;
        r.run = run_tag;
        r.directories = std::move(directories);
        r.renames.push_back({directory, run_tag + "-0.clip", final});
        return vaskel_tool::format_record(r);
    };
    const std::string whole = record({""}, 0, "clip_k1.raw");
    struct Case {
        const char *what;
        std::string text;
        std::string said;
    };
    const std::string damaged = "Coding/.vaskel/commit.clip, the commit record of an interrupted run, is damaged";
    std::string flipped = whole;
    flipped.replace(flipped.find("clip_k1.raw"), 11, "clip_k1.rax");
    const Case cases[] = {
        {"a name changed, its CRC32C not", flipped, damaged},
        {"cut short", whole.substr(0, whole.size() - 4), damaged},
        {"of version 3", "vaskel commit 3" + whole.substr(15), damaged},
        {"a rename out of its directory, CRC32C recomputed", record({""}, 0, "../outside/victim.txt"), damaged},
        {"naming a directory not of the object", record({"", (dir / "outside").string()}, 1, "victim.txt"),
         "names " + (dir / "outside").string() + ", which is not one of the object's directories given"},
        {"renaming over a file not of the object", record({""}, 0, "victim.txt"),
         "would put victim.txt in place, which is not a file of the object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(dir / "Coding/.vaskel");
        fs::create_directories(dir / "outside/.vaskel");
        for (const char *work : {"Coding/.vaskel", "outside/.vaskel"})
            fs::copy_file(dir / "Coding/clip_k1.raw", dir / work / (run_tag + "-0.clip"),
                          fs::copy_options::overwrite_existing);
        put(dir / "Coding/victim.txt", "another file\n");
        put(dir / "Coding/.vaskel/commit.clip", c.text);
        const auto before = tree(dir, {"Coding", "outside"});
        for (const char *tool : {VASKEL_DECODER_PATH, VASKEL_ENCODER_PATH}) {
            const ToolResult r = tool == std::string(VASKEL_DECODER_PATH)
                                     ? run(tool, {"--output", "out", "clip.raw"})
                                     : run(tool, {"clip.raw", "3", "2", "4", "8"});
            EXPECT_EQ(r.status, 1) << tool << ": " << r.err;
            EXPECT_NE(r.err.find(c.said), std::string::npos) << tool << ": " << r.err;
            EXPECT_TRUE(tree(dir, {"Coding", "outside"}) == before) << tool << " changed the directories";
        }
    }
}

}  // namespace
