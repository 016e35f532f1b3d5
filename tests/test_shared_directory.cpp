// An object in a directory others can write (mode 1777, sticky, as shared
// scratch directories are), with another user there who plants what they
// like: nothing of theirs is believed, followed or fatal. Two users are
// made for it (useradd); skipped where that cannot be done (not root).
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <filesystem>
#include <random>

#include "commit_record.h"
#include "support.h"
#include "tool_runner.h"

namespace fs = std::filesystem;
using namespace vaskel_test;

namespace {

struct User {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The user, made when missing; nullopt when it cannot be.
std::optional<User> user(const char *name)
{
    if (getpwnam(name) == nullptr &&
        run_tool("/usr/sbin/useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name}, "/")
                .status != 0)
        return std::nullopt;
    const passwd *entry = getpwnam(name);
    if (entry == nullptr) return std::nullopt;
    return User{entry->pw_uid, entry->pw_gid};
}

class SharedDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "making users and running as them needs root";
        const auto v = user("vaskel-victim"), a = user("vaskel-attacker");
        if (!v || !a) GTEST_SKIP() << "useradd cannot make the users";
        victim = *v;
        attacker = *a;
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vaskel_shared_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        shared = pattern;
        fs::permissions(shared, fs::perms(01777));
        if (as(victim, VASKEL_ENCODER_PATH, {"--version"}).status != 0)
            GTEST_SKIP() << "the tools cannot be run as another user from where they are built";
        std::mt19937 rng(1);
        const std::vector<char> data = random_bytes(9000, rng);
        bytes.assign(data.begin(), data.end());
        own(shared / "f.bin", victim, bytes);
    }
    void TearDown() override
    {
        if (!shared.empty()) fs::remove_all(shared);
    }

    ToolResult as(const User &who, const char *tool, const std::vector<std::string> &args)
    {
        std::vector<std::string> all = {"--reuid=" + std::to_string(who.uid), "--regid=" + std::to_string(who.gid),
                                        "--clear-groups", "--", tool};
        all.insert(all.end(), args.begin(), args.end());
        return run_tool("/usr/bin/setpriv", all, shared.empty() ? "/" : shared.string());
    }
    // A file (or, with `link_to`, a symbolic link) of `who`'s.
    void own(const fs::path &path, const User &who, const std::string &content, const std::string &link_to = "")
    {
        if (link_to.empty())
            put(path, content);
        else
            fs::create_symlink(link_to, path);
        ASSERT_EQ(lchown(path.c_str(), who.uid, who.gid), 0);
    }
    ToolResult encode(std::vector<std::string> geometry = {"3", "2", "4", "8"})
    {
        std::vector<std::string> args = {"--coding-dir", shared.string(), "f.bin"};
        args.insert(args.end(), geometry.begin(), geometry.end());
        return as(victim, VASKEL_ENCODER_PATH, args);
    }
    ToolResult decode(std::vector<std::string> output = {"--output", "out"})
    {
        std::vector<std::string> args = {"--coding-dir", shared.string()};
        args.insert(args.end(), output.begin(), output.end());
        args.push_back("f.bin");
        return as(victim, VASKEL_DECODER_PATH, args);
    }

    User victim, attacker;
    fs::path shared;
    std::string bytes;
};

// The other user's work directory, made first (and open to all), holds a
// commit record with a valid CRC32C that would rename their file over a
// piece: the victim's runs keep a work directory of their own and leave
// theirs alone, and the bytes are the victim's.
TEST_F(SharedDirectory, AnotherUsersWorkDirectoryAndRecordAreNotBelieved)
{
    fs::create_directory(shared / ".vaskel");
    ASSERT_EQ(chown((shared / ".vaskel").c_str(), attacker.uid, attacker.gid), 0);
    fs::permissions(shared / ".vaskel", fs::perms(0777));
    vaskel_tool::CommitRecord record;
    record.run = "0123abcd";
    record.directories = {""};
    record.renames.push_back({0, "0123abcd-0.f", "f_k1.bin"});
    own(shared / ".vaskel/0123abcd-0.f", attacker, std::string(3000, 'x'));
    own(shared / ".vaskel/commit.f", attacker, vaskel_tool::format_record(record));

    ASSERT_EQ(encode().status, 0);
    const ToolResult r = decode();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(shared / "out") == bytes);
    EXPECT_TRUE(fs::exists(shared / ".vaskel/commit.f")) << "the other user's record was acted on";
    EXPECT_EQ(slurp(shared / ".vaskel/0123abcd-0.f"), std::string(3000, 'x'));
    struct stat own_work;
    ASSERT_EQ(lstat((shared / (".vaskel-" + std::to_string(victim.uid))).c_str(), &own_work), 0);
    EXPECT_EQ(own_work.st_uid, victim.uid);
}

// A symbolic link where the victim's work directory goes, to a directory of
// the other user's: refused, and nothing is made through it.
TEST_F(SharedDirectory, ASymlinkedWorkDirectoryIsRefused)
{
    fs::create_directory(shared / "theirs");
    ASSERT_EQ(chown((shared / "theirs").c_str(), attacker.uid, attacker.gid), 0);
    fs::permissions(shared / "theirs", fs::perms(0777));
    fs::create_directory(shared / ".vaskel");  // someone else's, so the victim's own name is used
    ASSERT_EQ(chown((shared / ".vaskel").c_str(), attacker.uid, attacker.gid), 0);
    own(shared / (".vaskel-" + std::to_string(victim.uid)), attacker, "", (shared / "theirs").string());
    const ToolResult r = encode();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("it is not a directory (a symbolic link is not followed there)"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(shared / "theirs"));
    EXPECT_FALSE(fs::exists(shared / "f_meta.txt"));
}

// The other user's symbolic link at the default decoded name, to a file of
// the victim's: that file is never written; the decode says why it cannot
// put its file there.
TEST_F(SharedDirectory, ASymlinkAtTheDecodedNameIsNotFollowed)
{
    ASSERT_EQ(encode().status, 0);
    fs::create_directory(shared / "home");
    ASSERT_EQ(chown((shared / "home").c_str(), victim.uid, victim.gid), 0);
    own(shared / "home/precious", victim, "the victim's own\n");
    own(shared / "f_decoded.bin", attacker, "", (shared / "home/precious").string());
    const ToolResult r = decode({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("f_decoded.bin: it belongs to user " + std::to_string(attacker.uid) +
                         ", and in this shared (sticky) directory only they can replace it"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(shared / "home/precious"), "the victim's own\n");
    EXPECT_TRUE(fs::is_symlink(shared / "f_decoded.bin"));
}

// The other user's file at a lost piece's name, which in a sticky directory
// only they can replace: the file is restored by this run and every later
// one, the piece said not rebuilt; and an encode whose new piece's name
// they hold is refused before it commits anything.
TEST_F(SharedDirectory, AnotherUsersFileAtAPiecesNameIsReported)
{
    ASSERT_EQ(encode({"2", "1", "4", "8"}).status, 0);
    fs::remove(shared / "f_k2.bin");
    own(shared / "f_k2.bin", attacker, std::string(4504, 'y'));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("decode " + std::to_string(run + 1));
        fs::remove(shared / "out");
        const ToolResult r = decode();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(slurp(shared / "out") == bytes);
        EXPECT_NE(r.err.find("not rebuilt: " + (shared / "f_k2.bin").string() + ": it belongs to user " +
                             std::to_string(attacker.uid)),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(slurp(shared / "f_k2.bin"), std::string(4504, 'y'));

    own(shared / "f_m2.bin", attacker, "z");
    const ToolResult r = encode({"2", "2", "4", "8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(".bin: it belongs to user " + std::to_string(attacker.uid)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; nothing was written"), std::string::npos) << r.err;
    fs::remove(shared / "out");
    EXPECT_EQ(decode().status, 0);
    EXPECT_TRUE(slurp(shared / "out") == bytes);
}

// The other user's file at the object's lock name, which only they can
// replace: refused, saying whose it is, with nothing written.
TEST_F(SharedDirectory, AnotherUsersLockFileIsReported)
{
    own(shared / "f.lock", attacker, "");
    fs::permissions(shared / "f.lock", fs::perms(0600));
    const ToolResult r = encode();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("f.lock: it belongs to user " + std::to_string(attacker.uid) +
                         ", and in this shared (sticky) directory only they can replace it; nothing was written"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(shared / "f_meta.txt"));
}

}  // namespace
