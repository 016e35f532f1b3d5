// What the decoder believes: every field from the file that vouches for it,
// crafted lines refused or read past (never a crash), and on a spread every
// directory's copy of the metadata and checksum files.
#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
