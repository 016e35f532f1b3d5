// What a power cut may leave of a run, tried state by state. A power cut
// keeps only what a flush covered: a file's bytes by an fsync of the file, a
// name made, renamed or removed by an fsync of its directory; anything else
// may be kept or lost, each on its own, and the last write may be torn at a
// 4 KiB boundary. The run's file-system calls are logged by a recorder
// (tests/fs_recorder.c); for every cut point the states the calls before it
// may leave are built (covered ones kept; of the others all kept, all lost,
// each alone lost, each alone kept, the last write torn, a few random
// choices), and each distinct state is decoded by the next run: it must
// give the old bytes or the new, or, where the old never existed, be
// refused with status 1. Once the run has said done (exit 0), only the new.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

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

// One logged call. Files are named by the model's own inode numbers.
struct Op {
    enum Kind { creat, tmpfile, mkdir, rmdir, unlink, rename, link, trunc, write, fsync, fsyncdir } kind;
    size_t inode = 0;
    int64_t offset = 0;  // trunc: the size
    std::string bytes, path, to;
};

// A file system as names and inodes.
struct Tree {
    std::set<std::string> directories;
    std::map<std::string, size_t> names;
    std::map<size_t, std::string> contents;

    void apply(const Op &op, size_t torn_at = std::string::npos)
    {
        switch (op.kind) {
        case Op::creat:
            names[op.path] = op.inode;
            contents[op.inode].clear();
            break;
        case Op::tmpfile: contents[op.inode].clear(); break;
        case Op::mkdir: directories.insert(op.path); break;
        case Op::rmdir: directories.erase(op.path); break;
        case Op::unlink: names.erase(op.path); break;
        case Op::rename:
            if (names.count(op.path)) {
                names[op.to] = names[op.path];
                names.erase(op.path);
            }
            break;
        case Op::link: names[op.path] = op.inode; break;
        case Op::trunc: contents[op.inode].resize(size_t(op.offset)); break;
        case Op::write: {
            std::string &content = contents[op.inode];
            const std::string bytes = op.bytes.substr(0, torn_at);
            if (content.size() < size_t(op.offset) + bytes.size()) content.resize(size_t(op.offset) + bytes.size());
            content.replace(size_t(op.offset), bytes.size(), bytes);
            break;
        }
        default: break;
        }
    }

    // What can be seen: names whose directories all exist.
    std::map<std::string, std::string> visible(const std::string &root) const
    {
        std::map<std::string, std::string> files;
        auto reachable = [&](std::string path) {
            while ((path = fs::path(path).parent_path().string()).size() > root.size())
                if (!directories.count(path)) return false;
            return true;
        };
        for (const std::string &d : directories)
            if (reachable(d)) files[d + "/"] = "";
        for (const auto &[name, inode] : names)
            if (reachable(name)) files[name] = contents.at(inode);
        return files;
    }
};

std::string parent(const std::string &path) { return fs::path(path).parent_path().string(); }

std::string normal(const std::string &path)
{
    std::string text = fs::path(path).lexically_normal().string();
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string unhex(const std::string &text)
{
    std::string bytes(text.size() / 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    return bytes;
}

class PowerCut : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vaskel_power_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = fs::canonical(pattern).string();
    }
    void TearDown() override { fs::remove_all(root); }

    ToolResult run(const char *tool, std::vector<std::string> args, bool recorded = false)
    {
        std::vector<std::string> all;
        if (recorded) {
            const char *asan = std::getenv("ASAN_OPTIONS");
            all = {"LD_PRELOAD=" + std::string(VASKEL_FS_RECORDER_PATH), "VASKEL_RECORD_ROOT=" + root + "/",
                   "VASKEL_RECORD_LOG=" + log_path(),
                   "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
        }
        all.push_back(tool);
        all.insert(all.end(), args.begin(), args.end());
        return run_tool("/usr/bin/env", all, root);
    }
    std::string log_path() const { return root + ".log"; }

    // Every file and directory under the root, by absolute path.
    Tree snapshot() const
    {
        Tree tree;
        size_t inode = 1u << 30;
        for (const auto &entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_directory()) {
                tree.directories.insert(entry.path().string());
            } else if (entry.is_regular_file()) {
                tree.names[entry.path().string()] = ++inode;
                tree.contents[inode] = slurp(entry.path());
            }
        }
        return tree;
    }

    std::vector<Op> read_log() const
    {
        std::vector<Op> ops;
        std::map<unsigned long long, size_t> inodes;  // the kernel's to the model's
        size_t next = 1;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string kind;
            words >> kind;
            Op op{};
            unsigned long long ino = 0;
            if (kind == "creat" || kind == "tmpfile") {
                words >> ino >> op.path;
                op.kind = kind == "creat" ? Op::creat : Op::tmpfile;
                op.inode = inodes[ino] = next++;
            } else if (kind == "link") {
                words >> ino >> op.path;
                op.kind = Op::link;
                op.inode = inodes[ino];
            } else if (kind == "trunc" || kind == "write" || kind == "fsync") {
                words >> ino;
                if (!inodes.count(ino)) continue;  // a file that was there before: the lock
                op.inode = inodes[ino];
                op.kind = kind == "trunc" ? Op::trunc : kind == "write" ? Op::write : Op::fsync;
                if (kind != "fsync") words >> op.offset;
                if (kind == "write") {
                    std::string hex;
                    words >> hex;
                    op.bytes = unhex(hex);
                }
            } else if (kind == "rename") {
                words >> op.path >> op.to;
                op.kind = Op::rename;
            } else {
                words >> op.path;
                op.kind = kind == "mkdir" ? Op::mkdir : kind == "rmdir" ? Op::rmdir : kind == "unlink" ? Op::unlink
                                                                                                        : Op::fsyncdir;
            }
            op.path = normal(op.path);
            if (!op.to.empty()) op.to = normal(op.to);
            ops.push_back(op);
        }
        return ops;
    }

    void materialise(const std::map<std::string, std::string> &files)
    {
        for (const auto &entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
        for (const auto &[path, bytes] : files) {
            if (path.back() == '/')
                fs::create_directories(path);
            else
                put(path, bytes);
        }
    }

    // Records `tool args` from the state the root is in, then decodes each
    // state a power cut during it may leave with `decode`. `old_bytes` is
    // empty when there was no object before.
    void every_power_cut(const char *tool, const std::vector<std::string> &args, const std::vector<std::string> &decode,
                         const std::string &old_bytes, const std::string &new_bytes)
    {
        fs::remove(log_path());
        const Tree before = snapshot();
        const ToolResult whole = run(tool, args, true);
        ASSERT_EQ(whole.status, 0) << whole.err;
        const std::vector<Op> ops = read_log();
        ASSERT_GT(ops.size(), 10u);

        // covered[i][n]: op i is made durable by a flush before cut n.
        auto covers = [&](const Op &flush, const Op &op) {
            switch (op.kind) {
            case Op::trunc:
            case Op::write: return flush.kind == Op::fsync && flush.inode == op.inode;
            case Op::rename: return flush.kind == Op::fsyncdir && flush.path == parent(op.to);
            case Op::creat:
            case Op::mkdir:
            case Op::rmdir:
            case Op::unlink:
            case Op::link: return flush.kind == Op::fsyncdir && flush.path == parent(op.path);
            default: return true;
            }
        };
        std::mt19937 rng(7);
        std::set<size_t> seen;
        size_t states = 0;
        for (size_t cut = 0; cut <= ops.size(); ++cut) {
            std::vector<size_t> loose;  // before the cut and not covered
            for (size_t i = 0; i < cut; ++i) {
                bool covered = ops[i].kind == Op::fsync || ops[i].kind == Op::fsyncdir || ops[i].kind == Op::tmpfile;
                for (size_t j = i + 1; j < cut && !covered; ++j) covered = covers(ops[j], ops[i]);
                if (!covered) loose.push_back(i);
            }
            std::vector<std::pair<std::set<size_t>, bool>> choices;  // ops kept of the loose; the last write torn
            const std::set<size_t> all(loose.begin(), loose.end());
            choices.push_back({all, false});
            choices.push_back({{}, false});
            choices.push_back({all, true});
            for (size_t i : loose) {
                std::set<size_t> without = all;
                without.erase(i);
                choices.push_back({without, false});
                choices.push_back({{i}, false});
            }
            for (int r = 0; r < 3; ++r) {
                std::set<size_t> some;
                for (size_t i : loose)
                    if (rng() & 1) some.insert(i);
                choices.push_back({some, false});
            }
            size_t last_write = std::string::npos;
            for (size_t i : loose)
                if (ops[i].kind == Op::write) last_write = i;
            for (const auto &[kept, torn] : choices) {
                if (torn && last_write == std::string::npos) continue;
                Tree tree = before;
                for (size_t i = 0; i < cut; ++i) {
                    const bool loose_op = all.count(i) > 0;
                    if (loose_op && !kept.count(i)) continue;
                    size_t torn_at = std::string::npos;
                    if (torn && i == last_write) torn_at = size_t(4096 - ops[i].offset % 4096);
                    tree.apply(ops[i], torn_at);
                }
                const auto files = tree.visible(root);
                std::string key;
                for (const auto &[path, bytes] : files) key += path + '\0' + std::to_string(std::hash<std::string>()(bytes)) + '\0';
                const bool done = cut == ops.size();
                if (!seen.insert(std::hash<std::string>()(key + (done ? "done" : ""))).second) continue;
                ++states;
                SCOPED_TRACE("cut before call " + std::to_string(cut) + " of " + std::to_string(ops.size()) + ", " +
                             std::to_string(kept.size()) + " of " + std::to_string(loose.size()) +
                             " unflushed calls kept" + (torn ? ", the last write torn" : ""));
                materialise(files);
                const ToolResult r = run(VASKEL_DECODER_PATH, decode);
                const std::string decoded = slurp(root + "/decoded");
                if (r.status == 0 && decoded == new_bytes) continue;
                if (!done && r.status == 0 && !old_bytes.empty() && decoded == old_bytes) continue;
                if (!done && r.status == 1 && old_bytes.empty()) continue;
                ADD_FAILURE() << "status " << r.status << ", "
                              << (decoded == old_bytes ? "the old bytes" : "bytes of neither") << ": " << r.err;
                for (const auto &[path, bytes] : files) ADD_FAILURE() << "  " << path << " " << bytes.size();
                return;
            }
        }
        std::printf("%zu calls, %zu distinct states\n", ops.size(), states);
    }

    std::string root;
};

const std::vector<std::string> kDecode = {"--output", "decoded", "clip.raw"};

TEST_F(PowerCut, AFirstEncodeIntoANewDirectory)
{
    const std::string bytes = random_text(20000, 1);
    put(root + "/clip.raw", bytes);
    every_power_cut(VASKEL_ENCODER_PATH, {"clip.raw", "3", "2", "4", "8"}, kDecode, "", bytes);
}

// A directory restored from a backup or copied with cp Coding/*: the
// object's files, no work directory yet.
TEST_F(PowerCut, AReEncodeWithNoWorkDirectoryYet)
{
    const std::string old_bytes = random_text(20000, 2), new_bytes = random_text(15001, 3);
    put(root + "/clip.raw", old_bytes);
    ASSERT_EQ(run(VASKEL_ENCODER_PATH, {"clip.raw", "3", "2", "4", "8"}).status, 0);
    fs::remove_all(root + "/Coding/.vaskel");
    put(root + "/clip.raw", new_bytes);
    every_power_cut(VASKEL_ENCODER_PATH, {"clip.raw", "2", "1", "4", "8"}, kDecode, old_bytes, new_bytes);
}

// A lost piece and a damaged one rebuilt and written back.
TEST_F(PowerCut, ARepair)
{
    const std::string bytes = random_text(20000, 4);
    put(root + "/clip.raw", bytes);
    ASSERT_EQ(run(VASKEL_ENCODER_PATH, {"clip.raw", "3", "2", "4", "8"}).status, 0);
    fs::remove(root + "/Coding/clip_k2.raw");
    std::string piece = slurp(root + "/Coding/clip_m1.raw");
    piece[100] ^= 1;
    put(root + "/Coding/clip_m1.raw", piece);
    every_power_cut(VASKEL_DECODER_PATH, {"--output", "restored", "clip.raw"}, kDecode, bytes, bytes);
}

// A re-encode killed just after its commit point, every rename still to do:
// the decode that puts the new object in place must leave it decodable at
// every cut, for the old object can no longer come back.
TEST_F(PowerCut, ARollForwardOfACommittedRun)
{
    const std::string old_bytes = random_text(20000, 7), new_bytes = random_text(16001, 8);
    put(root + "/clip.raw", old_bytes);
    ASSERT_EQ(run(VASKEL_ENCODER_PATH, {"clip.raw", "3", "2", "4", "8"}).status, 0);
    put(root + "/clip.raw", new_bytes);
    const auto before = snapshot().visible(root);
    auto committed = [&] {
        for (const auto &entry : fs::directory_iterator(root + "/Coding/.vaskel"))
            if (entry.path().filename().string().rfind("commit.", 0) == 0) return true;
        return false;
    };
    bool killed_after_commit = false;
    for (long n = 1; n < 1000 && !killed_after_commit; ++n) {
        materialise(before);
        const char *asan = std::getenv("ASAN_OPTIONS");
        const ToolResult r = run_tool("/usr/bin/env",
                                      {"LD_PRELOAD=" + std::string(VASKEL_KILL_SHIM_PATH),
                                       "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0",
                                       "VASKEL_KILL_AT=" + std::to_string(n), VASKEL_ENCODER_PATH, "clip.raw", "2",
                                       "1", "4", "8"},
                                      root);
        ASSERT_EQ(r.status, 128 + SIGKILL) << "the encode ran to its end before a record was made: " << r.err;
        killed_after_commit = committed();
    }
    ASSERT_TRUE(killed_after_commit);
    every_power_cut(VASKEL_DECODER_PATH, {"--output", "restored", "clip.raw"}, kDecode, new_bytes, new_bytes);
}

// The replaced-disk flow: the first directory of a spread is a new, empty
// disk when the object is encoded again.
TEST_F(PowerCut, ASpreadReEncodeOntoAnEmptyFirstDirectory)
{
    const std::string old_bytes = random_text(20000, 5), new_bytes = random_text(17003, 6);
    put(root + "/clip.raw", old_bytes);
    for (const char *d : {"d1", "d2", "d3"}) fs::create_directory(root + "/" + d);
    const std::vector<std::string> spread = {"--spread", "d1,d2,d3"};
    std::vector<std::string> args = spread;
    args.insert(args.end(), {"clip.raw", "3", "2", "4", "8"});
    ASSERT_EQ(run(VASKEL_ENCODER_PATH, args).status, 0);
    fs::remove_all(root + "/d1");
    fs::create_directory(root + "/d1");
    put(root + "/clip.raw", new_bytes);
    std::vector<std::string> decode = spread;
    decode.insert(decode.end(), kDecode.begin(), kDecode.end());
    every_power_cut(VASKEL_ENCODER_PATH, args, decode, old_bytes, new_bytes);
}

}  // namespace
