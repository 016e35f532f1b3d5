// What the decoder believes: every field from the file that vouches for it,
// crafted lines refused or read past (never a crash), and on a spread every
// directory's copy of the metadata and checksum files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "crc32c.h"
#include "decoder_scratch.h"

namespace fs = std::filesystem;
using namespace vaskel_test;

namespace {

class DecoderBelief : public Scratch {};

// A line that checks itself but is in no form the writer prints is damage
// like any other: both tools go on (an uncaught std::stoul ended both with
// SIGABRT on " x 75ab9812").
TEST_F(DecoderBelief, ACraftedLineIsReadPastByBothTools)
{
    const std::string input = encoded_input("clip.raw", 30000, {"3", "2", "4", "8"});
    const std::string sums = slurp(dir / "Coding/clip_checksums.txt");
    for (const std::string body : {" x", "0 x", "01 x", "12345678 x", "1"}) {
        SCOPED_TRACE("\"" + body + "\"");
        char crc[16];
        std::snprintf(crc, sizeof crc, " %08x\n", vaskel_tool::crc32c(body.data(), int64_t(body.size())));
        put(dir / "Coding/clip_checksums.txt", sums + body + crc);
        const ToolResult v = decode({"--verify", "clip.raw"});
        EXPECT_EQ(v.status, 2) << v.out << v.err;
        EXPECT_NE(v.out.find("clip_checksums.txt: a line is damaged"), std::string::npos) << v.out;
        const ToolResult r = decode({"clip.raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(slurp(dir / "Coding/clip_decoded.raw") == input);
        EXPECT_TRUE(slurp(dir / "Coding/clip_checksums.txt") == sums) << "the repair writes it whole";
        put(dir / "Coding/clip_checksums.txt", sums + body + crc);
        const ToolResult e = encode({"clip.raw", "3", "2", "4", "8"});
        EXPECT_EQ(e.status, 0) << e.err;
    }
}

// The data size of the checksum file's metadata copy must be the one its
// identity line vouches for: forged to 40000 of 40007 bytes (its lines
// sealed again), the copy is not believed, the metadata file is not
// overwritten, and the decode gives back all 40007 bytes.
TEST_F(DecoderBelief, ADataSizeItsIdentityLineDoesNotVouchForIsRefused)
{
    const std::string input = encoded_input("clip.raw", 40007, {"3", "2", "4", "8"});
    const std::string meta = slurp(dir / "Coding/clip_meta.txt");
    const std::string sums = slurp(dir / "Coding/clip_checksums.txt");
    ASSERT_NE(sums.find(" size 40007 mtime "), std::string::npos) << sums;
    put(dir / "Coding/clip_checksums.txt", with_sealed_line(sums, 7, "metadata 40000"));
    const ToolResult v = decode({"--verify", "clip.raw"});
    EXPECT_NE(v.out.find("gives a data size of 40000 bytes, but its identity line says the object was encoded from "
                         "40007"),
              std::string::npos)
        << v.out << v.err;
    const ToolResult r = decode({"clip.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(dir / "Coding/clip_decoded.raw") == input);
    EXPECT_EQ(slurp(dir / "Coding/clip_meta.txt"), meta);
}

// A checksum file that lost the lines of more pieces than the others can
// rebuild leaves them to the parity, as no checksum file would: cut after
// its 9th line (k1's), 5 intact pieces of 6 were counted lost.
TEST_F(DecoderBelief, PiecesWhoseLinesAreLostAreCheckedByTheirParity)
{
    const std::string input = encoded_input("clip.raw", 30000, {"4", "2", "4", "8"});
    const std::string sums = slurp(dir / "Coding/clip_checksums.txt");
    size_t end = 0;
    for (int line = 0; line < 10; ++line) end = sums.find('\n', end) + 1;
    put(dir / "Coding/clip_checksums.txt", sums.substr(0, end));
    const ToolResult v = decode({"--verify", "clip.raw"});
    EXPECT_EQ(v.status, 2) << v.out << v.err;
    EXPECT_NE(v.out.find("the pieces are checked by their parity"), std::string::npos) << v.out;
    const ToolResult r = decode({"clip.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(dir / "Coding/clip_decoded.raw") == input);
    EXPECT_EQ(slurp(dir / "Coding/clip_checksums.txt"), sums) << "written anew, with its identity";
}

// On a spread every directory's files count: with D1's checksum file gone
// the others' still check the pieces, so a damaged block of D2's k2 beside
// two lost pieces is refused, not decoded unchecked to wrong bytes with
// status 0; without the damage the object comes back and D1's copy is
// written anew.
TEST_F(DecoderBelief, OnASpreadEveryDirectorysChecksumFileCounts)
{
    const std::string input = encoded_input("f.bin", 30000, {"--spread", "D1,D2,D3", "3", "2", "8", "64"});
    const std::string sums = slurp(dir / "D2/f_checksums.txt");
    for (const char *lost : {"D1/f_checksums.txt", "D1/f_k1.bin", "D1/f_m1.bin"}) fs::remove(dir / lost);
    const std::string k2 = slurp(dir / "D2/f_k2.bin");
    put(dir / "D2/f_k2.bin", std::string(k2).replace(100, 8, "8 bytes!"));
    ToolResult r = decode({"--spread", "D1,D2,D3", "--output", "out.bin", "f.bin"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Nothing was written"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.bin"));

    put(dir / "D2/f_k2.bin", k2);
    r = decode({"--spread", "D1,D2,D3", "--output", "out.bin", "f.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(dir / "out.bin") == input);
    EXPECT_EQ(slurp(dir / "D1/f_checksums.txt"), sums);
}

// Each directory's copies, damaged one way or another: a copy missing or
// damaged is read from another and written anew; intact copies that
// disagree are refused, and nothing is written.
TEST_F(DecoderBelief, ACopyIsReadFromAnotherDirectoryOrIntactCopiesThatDisagreeAreRefused)
{
    const std::string input = encoded_input("f.bin", 30000, {"--spread", "a,b,c", "3", "2", "4", "8"});
    ASSERT_EQ(encode({"--spread", "x,y,z", "f.bin", "3", "2", "4", "8"}).status, 0);  // another encode's identity
    std::map<std::string, std::string> whole;
    for (const char *d : {"a", "b", "c"})
        for (const auto &entry : fs::directory_iterator(dir / d))
            if (entry.is_regular_file() && entry.path().extension() != ".lock")
                whole[std::string(d) + "/" + entry.path().filename().string()] = slurp(entry.path());
    const std::string meta = whole.at("b/f_meta.txt");
    const std::string other_size = std::string(meta).replace(meta.rfind("30000"), 5, "29999");
    std::string k2_lost = whole.at("a/f_checksums.txt");  // k2's line damaged in both copies
    for (size_t at = k2_lost.find("\n10 k2 "); at != std::string::npos; at = k2_lost.find("\n10 k2 ", at + 1))
        k2_lost[at + 8] = k2_lost[at + 8] == '0' ? '1' : '0';
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> changes;  // file, bytes ("" removes it)
        const char *refusal;  // nullptr: repaired
    } cases[] = {
        {"a's checksum file missing", {{"a/f_checksums.txt", ""}}, nullptr},
        {"a's checksum file cut short", {{"a/f_checksums.txt", "vaskel checksums 2\n1 obj"}}, nullptr},
        {"a's metadata and b's checksum file missing", {{"a/f_meta.txt", ""}, {"b/f_checksums.txt", ""}}, nullptr},
        {"c's metadata of another size", {{"c/f_meta.txt", other_size}}, nullptr},
        {"a's checksum file without k2's line", {{"a/f_checksums.txt", k2_lost}}, nullptr},
        {"b's checksum file of another encode", {{"b/f_checksums.txt", slurp(dir / "y/f_checksums.txt")}},
         "are both intact but describe different objects"},
        {"no checksum files, metadata files that disagree",
         {{"a/f_checksums.txt", ""}, {"b/f_checksums.txt", ""}, {"c/f_checksums.txt", ""}, {"c/f_meta.txt", other_size}},
         "disagree, and no intact checksum file tells which is this object's"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &[name, bytes] : whole) put(dir / name, bytes);
        for (const auto &[name, bytes] : c.changes) {
            fs::remove(dir / name);
            if (!bytes.empty()) put(dir / name, bytes);
        }
        std::map<std::string, std::string> before;
        for (const auto &[name, bytes] : whole) before[name] = fs::exists(dir / name) ? slurp(dir / name) : "";
        const ToolResult r = decode({"--spread", "a,b,c", "f.bin"});
        if (c.refusal != nullptr) {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
            for (const auto &[name, bytes] : before)
                EXPECT_TRUE((fs::exists(dir / name) ? slurp(dir / name) : "") == bytes) << name;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(slurp(dir / "a/f_decoded.bin") == input);
        for (const auto &[name, bytes] : whole) EXPECT_TRUE(slurp(dir / name) == bytes) << name << " as it was written";
        fs::remove(dir / "a/f_decoded.bin");
    }
}

// On a spread a copy that cannot be read at all, as on a failing disk,
// costs that copy only: it is read from another directory and written anew
// (not over a directory, which is left and named).
TEST_F(DecoderBelief, ACopyThatCannotBeReadOnASpreadIsReadFromAnother)
{
    const std::string input = encoded_input("f.bin", 30000, {"--spread", "a,b,c", "3", "2", "4", "8"});
    const std::string meta = slurp(dir / "b/f_meta.txt"), sums = slurp(dir / "b/f_checksums.txt");
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> shim = {"LD_PRELOAD=" + std::string(VASKEL_KILL_SHIM_PATH),
                                           "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
    const struct {
        const char *name;
        const char *file;  // in a/
        const char *kind;  // fifo, eio, directory
        const char *message;
    } cases[] = {
        {"a FIFO for a's checksum file", "f_checksums.txt", "fifo", "a/f_checksums.txt: it is a pipe"},
        {"EIO reading a's metadata file", "f_meta.txt", "eio", "Input/output error"},
        {"EIO reading a's checksum file", "f_checksums.txt", "eio", "Input/output error"},
        {"a directory for a's checksum file", "f_checksums.txt", "directory",
         "a/f_checksums.txt: it is a directory; it is left as it is"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "a" / c.file;
        std::vector<std::string> environment = shim;
        fs::remove_all(path);
        const std::string kind = c.kind;
        if (kind == "fifo") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        if (kind == "directory") fs::create_directory(path);
        if (kind == "eio") {
            put(path, std::string(c.file) == "f_meta.txt" ? meta : sums);
            environment.push_back("VASKEL_EIO_AT=0:/a/" + std::string(c.file));
        }
        const ToolResult v = decode_with(environment, {"--verify", "--spread", "a,b,c", "f.bin"});
        EXPECT_EQ(v.status, 2) << v.out << v.err;
        EXPECT_NE((v.out + v.err).find(c.message), std::string::npos) << v.out << v.err;
        const ToolResult r = decode_with(environment, {"--spread", "a,b,c", "--output", "out.bin", "f.bin"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(slurp(dir / "out.bin") == input);
        if (kind == "directory") {
            EXPECT_TRUE(fs::is_directory(path));
            fs::remove(path);
            put(path, sums);
        } else {
            EXPECT_EQ(slurp(path), std::string(c.file) == "f_meta.txt" ? meta : sums) << "written anew";
        }
        fs::remove(dir / "out.bin");
    }
}

// What is at a piece's name but cannot be read as one is a lost piece: the
// decode goes on with the others and names it. EIO from the first byte, or
// from a later one (the piece's first bytes are read), through a shim that
// makes reads of that file fail.
TEST_F(DecoderBelief, APieceThatCannotBeReadIsLost)
{
    // Pieces of three checksum blocks, read a segment of one block at a time.
    const std::string input = encoded_input("clip.raw", 9000000, {"3", "2", "4", "8"});
    const auto whole = coding();
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string shim = "LD_PRELOAD=" + std::string(VASKEL_KILL_SHIM_PATH);
    const std::string order = "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    const struct {
        const char *name;
        const char *kind;  // fifo, eio
        const char *eio_at;
        const char *message;
    } cases[] = {
        {"a FIFO", "fifo", "", "Lost Coding/clip_k2.raw: it is a pipe, not a regular file"},
        {"EIO from byte 0", "eio", "0:/Coding/clip_k2.raw", "Unable to read Coding/clip_k2.raw: Input/output error"},
        {"EIO from byte 1500000", "eio", "1500000:/Coding/clip_k2.raw",
         "Lost Coding/clip_k2.raw from byte 1048576 on: Unable to read Coding/clip_k2.raw: Input/output error"},
        {"EIO in a coding piece", "eio", "1:/Coding/clip_m1.raw", "Unable to read Coding/clip_m1.raw"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        restore(whole);
        std::vector<std::string> environment = {shim, order, "VASKEL_SEGMENT_BYTES=1048576"};
        if (std::string(c.kind) == "fifo") {
            fs::remove(dir / "Coding/clip_k2.raw");
            ASSERT_EQ(mkfifo((dir / "Coding/clip_k2.raw").c_str(), 0600), 0);
        } else {
            environment.push_back("VASKEL_EIO_AT=" + std::string(c.eio_at));
        }
        // Another piece lost too: the failing one is the last that may be.
        fs::remove(dir / "Coding/clip_k1.raw");
        const ToolResult r = decode_with(environment, {"--output", "out.raw", "clip.raw"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(slurp(dir / "out.raw") == input);
        EXPECT_EQ(slurp(dir / "Coding/clip_k1.raw"), whole.at("clip_k1.raw"));
        EXPECT_EQ(slurp(dir / "Coding/clip_k2.raw"), whole.at("clip_k2.raw")) << "rebuilt in place of the FIFO";
        fs::remove(dir / "out.raw");
        if (std::string(c.kind) == "fifo") {
            fs::remove(dir / "Coding/clip_k2.raw");
            ASSERT_EQ(mkfifo((dir / "Coding/clip_k2.raw").c_str(), 0600), 0);
        }
        // One more lost is beyond repair, and says so.
        fs::remove(dir / "Coding/clip_k1.raw");
        fs::remove(dir / "Coding/clip_m2.raw");
        const ToolResult beyond = decode_with(environment, {"--output", "out.raw", "clip.raw"});
        EXPECT_EQ(beyond.status, 1) << beyond.err;
        EXPECT_FALSE(fs::exists(dir / "out.raw"));
    }
}

// Another input's object is refused by identity, whatever the argument's
// text: f.bin of x/ and f.bin of y/, both encoded into ../shared or over
// spreads that share S2, are two inputs (y's encode replaced x's object,
// or removed x's S2/f_k2.bin as "what an earlier encode left"); the same
// input named ./f.bin is the same object.
TEST_F(DecoderBelief, AnotherInputsObjectIsRefusedByIdentity)
{
    const struct {
        const char *name;
        std::vector<std::string> x, y;  // the placement arguments of each encode
        std::vector<std::string> kept;  // x's files that y's encode must leave
    } cases[] = {
        {"--coding-dir", {"--coding-dir", "../shared"}, {"--coding-dir", "../shared"},
         {"shared/f_k1.bin", "shared/f_meta.txt", "shared/f_checksums.txt"}},
        {"--spread", {"--spread", "../S1,../S2"}, {"--spread", "../S2,../S3"},
         {"S2/f_k2.bin", "S2/f_meta.txt", "S2/f_checksums.txt"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *d : {"x", "y", "shared", "S1", "S2", "S3"}) {
            fs::remove_all(dir / d);
            fs::create_directory(dir / d);
        }
        put(dir / "x/f.bin", std::string(5000, 'x'));
        put(dir / "y/f.bin", std::string(7000, 'y'));
        auto in = [this](const char *where, std::vector<std::string> args, const std::vector<std::string> &placement) {
            args.insert(args.begin(), placement.begin(), placement.end());
            return run_tool(VASKEL_ENCODER_PATH, args, (dir / where).string());
        };
        ASSERT_EQ(in("x", {"f.bin", "2", "1"}, c.x).status, 0);
        std::map<std::string, std::string> before;
        for (const std::string &name : c.kept) before[name] = slurp(dir / name);
        const ToolResult r = in("y", {"f.bin", "2", "1"}, c.y);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("holds the object encoded from " + (dir / "x/f.bin").string()), std::string::npos) << r.err;
        for (const auto &[name, bytes] : before) EXPECT_TRUE(slurp(dir / name) == bytes) << name;
        // The same input under another text is the same object.
        const ToolResult again = in("x", {"./f.bin", "2", "1"}, c.x);
        EXPECT_EQ(again.status, 0) << again.err;
    }
}

}  // namespace
