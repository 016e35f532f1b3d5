// vaskelDecoder's command line: its usage and messages, where it looks for
// an object and where the restored file goes.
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

TEST_F(DecoderRefusal, CommandLine)
{
    const std::string usage = "usage: vaskelDecoder [--verify] filename [engine]";
    // Every refusal says why after the usage line.
    for (const auto &[args, why] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{}, "Missing filename: the argument vaskelEncoder was given"},
             {{""}, "Missing filename: it is empty"},
             {{"clip.raw", "gpu"}, "Bad engine: \"gpu\" is not gm, sm, sssm or cpu"},
             {{"clip.raw", "gm", "extra"}, "Too many arguments: \"extra\" after the engine"},
             {{"--verify", "clip.raw", "--verify"}, "--verify is given twice"},
             {{"--verfy", "clip.raw"}, "Unknown option: --verfy (did you mean --verify?)"},
             {{"--codingdir", "Coding", "clip.raw"}, "Unknown option: --codingdir (did you mean --coding-dir?)"},
             {{"clip.raw", "--output-file=x"}, "Unknown option: --output-file=x (did you mean --output?)"},
             {{"--anypath", "clip.raw"}, "Unknown option: --anypath (did you mean --any-path?)"},
             {{"-v", "clip.raw"},
              "Unknown option: -v (the options are --verify, --any-path, --coding-dir, --spread, --output, --help, "
              "--version; after \"--\" an argument is never an option)"},
             {{"clip.raw", "--output"}, "--output needs a value"},
             {{"--output=", "clip.raw"}, "--output needs a value that is not empty"},
             {{"--coding-dir", "a", "--coding-dir", "a", "clip.raw"}, "--coding-dir is given twice"},
             {{"--verify", "--output", "x", "clip.raw"}, "--verify writes nothing: it takes no --output"},
         })
        expect_refused(args, usage + "\n\n" + why + "\n\n");
    // After "--", an argument is the file name whatever it starts with.
    expect_refused({"--", "-5000"}, "Unable to open the metadata file Coding/-5000_meta.txt");
    // A same-named file with another extension shares the metadata file only.
    expect_refused({"clip.bin"}, "Coding/clip_meta.txt describes clip.raw, not clip.bin");
}

class DecoderCommandLine : public Scratch {};

TEST_F(DecoderCommandLine, HelpAndVersion)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"clip.raw", "--help"}, {"--verify", "clip.raw", "bad", "-h"}}) {
        const ToolResult r = decode(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("usage: vaskelDecoder [--verify] filename [engine]\n", 0), 0u) << r.out;
        // Then usage lines with the options, before the first empty line.
        const std::string usage = r.out.substr(0, r.out.find("\n\n"));
        for (const char *option : {"vaskelDecoder [--coding-dir DIR | --spread DIR,DIR,...]",
                                   "[--output FILE | -] [--any-path] [--] filename [engine]",
                                   "vaskelDecoder --verify [--coding-dir DIR", "-h | --help | --version"})
            EXPECT_NE(usage.find(option), std::string::npos) << option << "\n" << usage;
        std::istringstream text(r.out);
        for (std::string line; std::getline(text, line);) EXPECT_LE(line.size(), 80u) << line;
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
    if (p.restored.rfind("restored/", 0) == 0) {
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "restored"), {}), 1);
    }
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
