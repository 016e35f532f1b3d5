// vaskelEncoder as its users run it: the built binary in a temporary
// directory, its standard output, standard error, exit status and files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <csignal>
#include <functional>
#include <map>
#include <sys/file.h>

#include "support.h"
#include "tool_runner.h"

using namespace vaskel_test;
namespace fs = std::filesystem;

namespace {

// In one read: byte by byte, the suite's sanitized builds took a minute
// over the files of a few runs.
std::vector<char> file_bytes(const fs::path &path)
{
    // Read to the end, not to the size: a sysfs file claims a page and holds
    // a few bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string file_text(const fs::path &path)
{
    std::vector<char> b = file_bytes(path);
    return std::string(b.begin(), b.end());
}

void put_file(const fs::path &path, const std::vector<char> &bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

std::vector<std::string> listing(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The line that names the device and engine, which every run that codes
// prints first on standard error; the rest of standard error.
const std::regex kEngineLine("(^|\n)vaskelEncoder: coding on [^\n]*, [a-z]+ engine\n");

std::string without_engine_line(const std::string &err)
{
    std::smatch match;
    if (!std::regex_search(err, match, kEngineLine)) return "(no engine line) " + err;
    return match.prefix().str() + match[1].str() + match.suffix().str();
}

// Names in a directory, without the lock files that every run leaves.
std::vector<std::string> object_listing(const fs::path &dir);

// Arguments of /usr/bin/env that run the encoder with `args` and the write
// `fault` ("N.W": output N's write W) failing as on a full disk.
std::vector<std::string> with_write_fault(const std::string &fault, const std::vector<std::string> &args)
{
    std::vector<std::string> all{"VASKEL_FAULT_WRITE=" + fault, VASKEL_ENCODER_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// The files of the objects in `dir`: not their locks, nor the work
// directory of the runs' temporaries.
std::vector<std::string> object_listing(const fs::path &dir)
{
    std::vector<std::string> names = listing(dir);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string &n) {
                                   return n == ".vaskel" || (n.size() >= 5 && n.substr(n.size() - 5) == ".lock");
                               }),
                names.end());
    return names;
}

class Encoder : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "vaskel-encoder-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        root_ = fs::canonical(pattern);
        work_ = root_ / "work";
        fs::create_directory(work_);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Runs the encoder in work_, or in the directory open as cwd_fd.
    ToolResult run(const std::vector<std::string> &args)
    {
        return run_tool(VASKEL_ENCODER_PATH, args, work_.string());
    }
    ToolResult run(const std::vector<std::string> &args, int cwd_fd)
    {
        return run_tool(VASKEL_ENCODER_PATH, args, cwd_fd);
    }

    fs::path root_, work_;
};

const std::string kUsage = "usage: vaskelEncoder filename k m [w packetsize size_per_split]\n";
std::string usage_with(const std::string &message) { return kUsage + "\n" + message + "\n\n"; }
// The fixed message, then the argument and what a size must be.
std::string synthetic(const std::string &argument)
{
    return "Files starting with '-' should be sizes for randomly created input\n" + argument +
           ": the size must be a whole number of bytes, 1 or more\n";
}

// ---- command line ----------------------------------------------------------

struct Refusal {
    std::vector<std::string> args;
    std::string err;  // exact, or a regular expression when regex is set
    bool regex = false;
};

TEST_F(Encoder, RefusesBadArgumentsBeforeAnything)
{
    const std::string limit = "^Unable to encode: ";
    // The parameter, the argument as given and what it must be.
    auto bad = [](const std::string &parameter, const std::string &value, const std::string &range) {
        return usage_with("Bad " + parameter + ": \"" + value + "\" is not a number of " + range);
    };
    auto bad_k = [&](const std::string &v) { return bad("k", v, "1 or more"); };
    auto bad_m = [&](const std::string &v) { return bad("m", v, "1 or more"); };
    auto bad_w = [&](const std::string &v) { return bad("w", v, "1 to 32"); };
    auto bad_packetsize = [&](const std::string &v) { return bad("packetsize", v, "1 or more"); };
    auto bad_size = [&](const std::string &v) { return bad("size_per_split", v, "0 to 2^62 bytes"); };
    const std::vector<Refusal> cases = {
        {{}, usage_with("Missing filename, k and m")},
        {{"in"}, usage_with("Missing k and m")},
        {{"in", "3"}, usage_with("Missing m")},
        {{"in", "0", "2"}, bad_k("0")},
        {{"in", "-2", "2"}, bad_k("-2")},
        {{"in", "abc", "2"}, bad_k("abc")},
        {{"in", "", "2"}, bad_k("")},
        {{"in", "4294967299", "2"}, bad("k", "4294967299", "1 to 2147483647")},  // 2^32 + 3 must not wrap to 3
        // A number is the whole argument: nothing may stand before or after it.
        {{"in", "4x", "2"}, bad_k("4x")},
        {{"in", "2.5", "2"}, bad_k("2.5")},
        {{"in", " 3", "2"}, bad_k(" 3")},
        {{"in", "3 ", "2"}, bad_k("3 ")},
        {{"in", "+", "2"}, bad_k("+")},
        {{"in", "3", "2x"}, bad_m("2x")},
        // The arguments in the wrong order: the value refused is named.
        {{"4", "2", "a.bin"}, bad_m("a.bin")},
        {{"in", "3", "2", "8abc"}, bad_w("8abc")},
        {{"in", "3", "2", "8", "256x"}, bad_packetsize("256x")},
        {{"in", "3", "2", "8", "256", "100k"}, bad_size("100k")},
        {{"in", "3", "2", "8", "256", "4096", "junk"}, usage_with("Too many arguments: \"junk\" after size_per_split")},
        {{"in", "3", "2", "8", "256", "4096", "", "-3"}, usage_with("Too many arguments: \"\" after size_per_split")},
        {{"in", "3", "0"}, bad_m("0")},
        {{"in", "3", "99999999999"}, bad("m", "99999999999", "1 to 2147483647")},
        {{"in", "3", "2", "0"}, bad_w("0")},
        {{"in", "3", "2", "33"}, bad_w("33")},
        {{"in", "3", "2", "w"}, bad_w("w")},
        {{"in", "3", "2", "4294967304"}, bad_w("4294967304")},  // 2^32 + 8
        {{"in", "3", "2", "8", "0"}, bad_packetsize("0")},
        {{"in", "3", "2", "8", "-8"}, bad_packetsize("-8")},
        {{"in", "3", "2", "8", "p"}, bad_packetsize("p")},
        {{"in", "3", "2", "8", "256", "abc"}, bad_size("abc")},
        {{"in", "3", "2", "8", "256", "-1"}, bad_size("-1")},
        {{"in", "3", "2", "8", "256", "-4096"}, bad_size("-4096")},
        {{"in", "3", "2", "8", "256", "4611686018427387905"}, bad_size("4611686018427387905")},  // 2^62 + 1
        // Options, anywhere on the line.
        {{"in", "3", "2", "--coding-dir"}, usage_with("--coding-dir needs a value")},
        {{"--coding-dir=", "in", "3", "2"}, usage_with("--coding-dir needs a value that is not empty")},
        {{"--coding-dir", "a", "in", "--coding-dir=b", "3", "2"}, usage_with("--coding-dir is given twice")},
        {{"--coding-dir", "a", "in", "3"}, usage_with("Missing m")},
        {{"--spread", "a,,b", "in", "3", "2"}, usage_with("--spread lists a directory with no name: DIR,DIR,... without spaces")},
        {{"--spread=a,b,", "in", "3", "2"}, usage_with("--spread lists a directory with no name: DIR,DIR,... without spaces")},
        {{"--spread", "d/a,b,d/a/", "in", "3", "2"}, usage_with("--spread lists d/a twice")},
        {{"--spread", "a,b", "--coding-dir", "c", "in", "3", "2"}, usage_with("--coding-dir and --spread exclude each other")},
        // An option the encoder does not know is refused by name, with the
        // nearest it knows; it was taken for the file name.
        {{"--codingdir", "X", "a.bin", "4", "2"}, usage_with("Unknown option: --codingdir (did you mean --coding-dir?)")},
        {{"a.bin", "4", "2", "--sperad=a,b"}, usage_with("Unknown option: --sperad=a,b (did you mean --spread?)")},
        {{"--nmae", "x", "-", "4", "2"}, usage_with("Unknown option: --nmae (did you mean --name?)")},
        {{"--force", "a.bin", "4", "2"},
         usage_with("Unknown option: --force (the options are --coding-dir, --spread, --input, --name, --help, "
                    "--version; after \"--\" an argument is never an option)")},
        {{"--5", "3", "2"},
         usage_with("Unknown option: --5 (the options are --coding-dir, --spread, --input, --name, --help, --version; "
                    "after \"--\" an argument is never an option)")},
        // Standard input needs a name for the object; a file has its own.
        {{"-", "3", "2"},
         usage_with("- reads standard input: name the object with --name NAME, the name vaskelDecoder is given")},
        {{"--input", "-", "3", "2"},
         usage_with("- reads standard input: name the object with --name NAME, the name vaskelDecoder is given")},
        {{"--name", "x.tar", "in", "3", "2"},
         usage_with("--name names what standard input holds (filename -); a file is named by itself")},
        {{"--name", "-x", "-", "3", "2"},
         usage_with("--name -x: a name may not start with '-', which the tools read as an option or a size")},
        {{"--name=", "-", "3", "2"}, usage_with("--name needs a value that is not empty")},
        {{"--name", "backup/", "-", "3", "2"},
         usage_with("--name backup/: the pieces are named after its last component, which it lacks")},
        {{"--name", "a/..", "-", "3", "2"},
         usage_with("--name a/..: the pieces are named after its last component, which it lacks")},
        {{"--input", "in", "3"}, usage_with("Missing m")},
        {{"--input", "in", "3", "2", "8", "256", "4096", "x"}, usage_with("Too many arguments: \"x\" after size_per_split")},
        // After "--" an option is an argument like any other, and a leading
        // '-' names a file, not a size.
        {{"--", "in", "3", "2", "--coding-dir"}, bad_w("--coding-dir")},
        {{"--", "-5000", "2", "1"}, "Unable to open file.\n-5000: No such file or directory\n"},
        {{"--input", "-5000", "2", "1"}, "Unable to open file.\n-5000: No such file or directory\n"},
        {{"-0", "3", "2"}, synthetic("-0")},
        {{"-abc", "3", "2"}, synthetic("-abc")},
        {{"-99999999999999999999", "3", "2"}, synthetic("-99999999999999999999")},
        {{"-1000x", "3", "2"}, synthetic("-1000x")},
        // The CPU engine's limits, which every engine choice meets, refused
        // before any allocation; no GPU chunk rule binds where no GPU runs.
        {{"-1", "4", "2", "32", "2147483647"}, limit + "packetsize \\(2147483648\\) must stay below 2\\^31", true},
        {{"-1", "4", "2", "32", "67108864"},
         limit + "packetsize \\(67108864\\) makes stripes \\(w \\* packetsize\\) of 2147483648 bytes; at most 67108856", true},
        {{"-1", "4000", "4000", "1", "8"}, limit + "k \\(4000\\) makes the bitmatrix \\(m\\*w by k\\*w ints\\)", true},
        // Devices whose bytes, all k + m together, cannot be counted.
        {{"-1", "3", "2", "8", "256", "4611686018427387904"}, limit + "3 \\+ 2 devices of 4611686018427387904 bytes",
         true},
    };
    for (const Refusal &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += " '" + a + "'";
        SCOPED_TRACE("vaskelEncoder" + shown);
        const ToolResult r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        if (c.regex) {
            EXPECT_TRUE(std::regex_search(r.err, std::regex(c.err))) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
    EXPECT_TRUE(listing(work_).empty()) << "a refused run made a file or the Coding directory";
}

TEST_F(Encoder, HelpAndVersion)
{
    // Anywhere on the line, and before any argument is read.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"in", "4x", "--help"}, {"-1", "3", "2", "8", "256", "0", "-h"}}) {
        const ToolResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(kUsage, 0), 0u) << r.out;  // the usage line first, on standard output
        // Then usage lines with the options, before the first empty line.
        const std::string usage = r.out.substr(0, r.out.find("\n\n"));
        for (const char *option : {"[--coding-dir DIR | --spread DIR,DIR,...]", "[--] filename k m", "--name NAME",
                                   "{- | --input -} k m", "-h | --help | --version"})
            EXPECT_NE(usage.find(option), std::string::npos) << option << "\n" << usage;
        for (const std::string &line : lines(r.out)) EXPECT_LE(line.size(), 80u) << line;
        EXPECT_NE(r.out.find("Coding/"), std::string::npos) << r.out;
        for (const char *word : {"filename", "packetsize", "size_per_split", "--coding-dir", "--version", "VASKEL_VERBOSE",
                                 "--input FILE", "--name NAME"})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    const ToolResult v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, "");
    EXPECT_TRUE(std::regex_match(v.out, std::regex("vaskelEncoder \\(vaskel\\) [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << v.out;
    EXPECT_TRUE(listing(work_).empty());

    // Help that cannot be written is not a success.
    const ToolResult full =
        run_tool("/bin/sh", {"-c", "exec \"$0\" --help > /dev/full", VASKEL_ENCODER_PATH}, work_.string());
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "Unable to write to standard output: No space left on device\n");
}

struct Adjustment {
    std::vector<std::string> args;  // a synthetic run
    std::string line;               // expected in its standard output
};

TEST_F(Encoder, AdjustsParameters)
{
    auto parameters = [](int k, int m, int w, int packetsize, int size_per_split) {
        char text[128];
        std::snprintf(text, sizeof text, "k : %d, m : %d, w : %d, packetsize : %d size per split: %d\n", k, m, w,
                      packetsize, size_per_split);
        return std::string(text);
    };
    const std::vector<Adjustment> cases = {
        {{"-1", "+3", "2", "8", "8", "0"}, parameters(3, 2, 8, 8, 0)},
        {{"-1", "3", "2", "08", "8", "0"}, parameters(3, 2, 8, 8, 0)},
        {{"-1", "10", "10", "4", "8", "0"}, parameters(10, 10, 5, 8, 0)},  // 16 < 20
        {{"-1", "2", "2", "1", "8", "0"}, parameters(2, 2, 2, 8, 0)},
        {{"-1", "1", "1", "1", "8", "0"}, parameters(1, 1, 1, 8, 0)},  // 2 >= 2 stays
        {{"-1", "2", "2", "31", "8", "0"}, parameters(2, 2, 31, 8, 0)},
        {{"-1", "2", "2", "32", "8", "0"}, parameters(2, 2, 32, 8, 0)},
        // Beyond 256 devices w keeps rising until the field holds k + m points.
        {{"-1", "200", "100", "8", "8", "0"}, parameters(200, 100, 9, 8, 0)},
        {{"-1", "500", "20", "9", "8", "0"}, parameters(500, 20, 10, 8, 0)},
        {{"-1", "4", "2", "8", "100", "0"}, parameters(4, 2, 8, 104, 0)},
        {{"-1", "4", "2", "8", "1", "0"}, parameters(4, 2, 8, 8, 0)},
        {{"-1", "4", "2", "8", "8", "0"}, parameters(4, 2, 8, 8, 0)},
        {{"-1", "4", "2", "8", "256", "5000"}, parameters(4, 2, 8, 256, 6144)},
        {{"-1", "4", "2", "8", "256", "2048"}, parameters(4, 2, 8, 256, 2048)},
        // Without a size_per_split: packetsize 256 and w 8, so a 2048-byte stripe.
        {{"-1000", "3", "2"}, "size_per_split:2048Encoding Time"},
        {{"-1000", "3", "2"}, "PacketSize : 256, "},
        {{"-1000", "3", "2", "2"}, "size_per_split:768Encoding Time"},  // w 3, raised from 2
    };
    for (const Adjustment &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += " '" + a + "'";
        SCOPED_TRACE("vaskelEncoder" + shown);
        const ToolResult r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(without_engine_line(r.err), "");
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    }
}

// ---- report lines ----------------------------------------------------------

void expect_report(const std::string &out, const std::vector<std::string> &patterns)
{
    const std::vector<std::string> got = lines(out);
    ASSERT_EQ(got.size(), patterns.size()) << out;
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(std::regex_match(got[i], std::regex(patterns[i]))) << "line " << i + 1 << ": " << got[i];
    EXPECT_EQ(out.back(), '\n');
}

const std::string kTime = "Encoding Time : [0-9]+\\.[0-9]{2} ms";
const std::string kSpeed = "PacketSize : %d, Encoding Speed : [0-9]+\\.[0-9]{2} MB/s";
const std::string kTotal = "En_Total \\(MB/sec\\): [0-9]+\\.[0-9]{10}";

std::string speed(int packetsize)
{
    char text[128];
    std::snprintf(text, sizeof text, kSpeed.c_str(), packetsize);
    return text;
}

TEST_F(Encoder, ReportLines)
{
    // 3 MiB: whole MiB in the first line and a total above zero.
    std::mt19937 rng(1);
    put_file(work_ / "in.bin", random_bytes(3 << 20, rng));
    ToolResult r = run({"in.bin", "4", "2", "8", "8", "700000"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A size_per_split that leaves bytes out says how many.
    EXPECT_EQ(without_engine_line(r.err), "vaskelEncoder: size_per_split 700032 keeps 2800128 of the 3145728 bytes of "
                                          "in.bin; the last 345600 bytes are left out of the coded object\n");
    // The raw_data_size line has no line end: the encoding time continues it.
    expect_report(r.out, {"k : 4, m : 2, w : 8, packetsize : 8 size per split: 700032", "Data Size : 2 MB",
                          "raw_data_size:2800128 size_per_split:700032" + kTime, speed(8), kTotal});
    EXPECT_EQ(r.out.find("En_Total (MB/sec): 0.0000000000"), std::string::npos) << r.out;

    // Below 1 MiB the data size shows 0 MB and the total 0.
    put_file(work_ / "small", random_bytes(100000, rng));
    r = run({"small", "3", "2", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_report(r.out, {"Data Size : 0 MB", "raw_data_size:100000 size_per_split:33792" + kTime, speed(256),
                          "En_Total \\(MB/sec\\): 0\\.0000000000"});

    // An empty input: nothing to time, every figure 0.
    put_file(work_ / "empty", {});
    r = run({"empty", "3", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_report(r.out, {"Data Size : 0 MB", "raw_data_size:0 size_per_split:0Encoding Time : 0\\.00 ms",
                          "PacketSize : 256, Encoding Speed : 0\\.00 MB/s", "En_Total \\(MB/sec\\): 0\\.0000000000"});
}

TEST_F(Encoder, SyntheticModeWritesNothing)
{
    ToolResult r = run({"-100000", "3", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_engine_line(r.err), "");
    expect_report(r.out, {"Data Size : 0 MB", "raw_data_size:100000 size_per_split:34816" + kTime, speed(256),
                          "En_Total \\(MB/sec\\): 0\\.0000000000"});
    // With a size_per_split the size after '-' is read but not used.
    r = run({"-5", "3", "2", "8", "256", "5000"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_report(r.out, {"k : 3, m : 2, w : 8, packetsize : 256 size per split: 6144", "Data Size : 0 MB",
                          "raw_data_size:18432 size_per_split:6144" + kTime, speed(256), kTotal});
    EXPECT_TRUE(listing(work_).empty());
}

// ---- files -----------------------------------------------------------------

struct Naming {
    std::string argument;  // the input's path relative to the working directory
    std::vector<std::string> args;
    std::vector<std::string> files;  // the Coding directory afterwards
};

TEST_F(Encoder, FileNames)
{
    const std::vector<Naming> cases = {
        {"archive.tar.gz",
         {"12", "3", "4", "8"},
         {"archive_checksums.txt", "archive_k01.tar.gz", "archive_k02.tar.gz", "archive_k03.tar.gz", "archive_k04.tar.gz",
          "archive_k05.tar.gz", "archive_k06.tar.gz", "archive_k07.tar.gz", "archive_k08.tar.gz",
          "archive_k09.tar.gz", "archive_k10.tar.gz", "archive_k11.tar.gz", "archive_k12.tar.gz",
          "archive_m01.tar.gz", "archive_m02.tar.gz", "archive_m03.tar.gz", "archive_meta.txt"}},
        {"data",
         {"4", "12", "4", "8"},
         {"data_checksums.txt", "data_k1", "data_k2", "data_k3", "data_k4", "data_m1", "data_m10", "data_m11", "data_m12", "data_m2",
          "data_m3", "data_m4", "data_m5", "data_m6", "data_m7", "data_m8", "data_m9", "data_meta.txt"}},
        {"./dir.old/file.bin", {"2", "1", "4", "8"}, {"file_checksums.txt", "file_k1.bin", "file_k2.bin", "file_m1.bin", "file_meta.txt"}},
        // A dotfile's base name keeps its leading dot.
        {".hidden", {"1", "2", "4", "8"}, {".hidden_checksums.txt", ".hidden_k1", ".hidden_m1", ".hidden_m2", ".hidden_meta.txt"}},
        {"..config.json", {"1", "1", "4", "8"}, {"..config_checksums.txt", "..config_k1.json", "..config_m1.json", "..config_meta.txt"}},
        // After "--", a name that would read as a size.
        {"-5000", {"2", "1", "4", "8"}, {"-5000_checksums.txt", "-5000_k1", "-5000_k2", "-5000_m1", "-5000_meta.txt"}},
    };
    std::mt19937 rng(2);
    for (const Naming &c : cases) {
        SCOPED_TRACE(c.argument);
        fs::remove_all(work_ / "Coding");
        put_file(work_ / c.argument, random_bytes(3000, rng));
        std::vector<std::string> args{c.argument};
        if (c.argument[0] == '-') args.insert(args.begin(), "--");
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(object_listing(work_ / "Coding"), c.files);
        const std::vector<std::string> meta = lines(file_text(work_ / "Coding" / c.files.back()));
        ASSERT_EQ(meta.size(), 5u);
        EXPECT_EQ(meta[0], c.argument);
        for (const std::string &f : c.files)
            if (f != c.files.back() && f.find("_checksums.txt") == std::string::npos) {
                EXPECT_EQ(fs::file_size(work_ / "Coding" / f), std::stoul(meta[1])) << f;
            }
    }
    struct stat st;
    ASSERT_EQ(stat((work_ / "Coding").c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0700 & ~mask);
}

// The k data pieces, named by piece(kind, i), are the input padded and cut
// into devices of size_per_split bytes, and the m coding pieces what
// Jerasure computes from them.
template <typename PieceName>
void expect_pieces_of_jerasure(PieceName piece, const std::vector<char> &input, int k, int m, int w, int packetsize,
                               int64_t sps)
{
    std::vector<char> padded(input.begin(), input.begin() + std::min<int64_t>(int64_t(input.size()), k * sps));
    padded.resize(size_t(k * sps), 0);
    Devices data;
    for (int i = 0; i < k; ++i) {
        data.emplace_back(padded.begin() + i * sps, padded.begin() + (i + 1) * sps);
        ASSERT_TRUE(file_bytes(piece('k', i + 1)) == data.back()) << "data file " << i + 1;
    }
    const Devices coding = jerasure_encode(k, m, w, cauchy_bitmatrix(k, m, w), data, int(sps), packetsize);
    for (int i = 0; i < m; ++i) EXPECT_TRUE(file_bytes(piece('m', i + 1)) == coding[i]) << "coding file " << i + 1;
}

struct Coded {
    const char *name;
    std::vector<std::string> args;  // after the file name
    int64_t input;                  // bytes of the input file
    int k, m, w, packetsize;        // as the run must settle them
    int64_t size_per_split;
    std::string w_text;             // line 4 of the metadata file
};

std::ostream &operator<<(std::ostream &os, const Coded &c) { return os << c.name; }

class EncoderFiles : public Encoder, public ::testing::WithParamInterface<Coded> {};

// The data files are the padded input cut into k devices, the coding files
// what Jerasure computes from them, and the metadata file says how.
TEST_P(EncoderFiles, EqualJerasure)
{
    const Coded &c = GetParam();
    std::mt19937 rng(c.k * 100 + c.m);
    const std::vector<char> input = random_bytes(size_t(c.input), rng);
    put_file(work_ / "in" / "object.dat", input);
    std::vector<std::string> args{"in/object.dat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const int64_t kept = c.args.size() >= 5 ? c.k * c.size_per_split : c.input;
    EXPECT_EQ(without_engine_line(r.err),
              kept >= c.input ? ""
                              : "vaskelEncoder: size_per_split " + std::to_string(c.size_per_split) + " keeps " +
                                    std::to_string(kept) + " of the " + std::to_string(c.input) +
                                    " bytes of in/object.dat; the last " + std::to_string(c.input - kept) +
                                    " bytes are left out of the coded object\n");

    const fs::path dir = work_ / "Coding";
    const int width = int(std::to_string(c.k).size());
    auto name = [&](char kind, int i) {
        char text[64];
        std::snprintf(text, sizeof text, "object_%c%0*d.dat", kind, width, i);
        return dir / text;
    };
    const int64_t sps = c.size_per_split;
    const int64_t data_size = c.args.size() >= 5 ? c.k * sps : c.input;
    EXPECT_EQ(file_text(dir / "object_meta.txt"),
              "in/object.dat\n" + std::to_string(sps) + "\n" + std::to_string(c.k) + " " + std::to_string(c.m) + " " +
                  std::to_string(c.w) + " " + std::to_string(c.packetsize) + " " + std::to_string(c.k * sps) + "\n" +
                  c.w_text + "\n" + std::to_string(data_size) + "\n");

    expect_pieces_of_jerasure(name, input, c.k, c.m, c.w, c.packetsize, sps);
    EXPECT_EQ(object_listing(dir).size(), size_t(c.k + c.m + 2));  // and the metadata and checksum files
}

// w 4 and packetsize 8 make 128 KiB chunks: many chunks from small inputs.
INSTANTIATE_TEST_SUITE_P(
    Runs, EncoderFiles,
    ::testing::Values(
        // 100,000 bytes, k 3, m 2, w 4: three devices of 33,792 bytes, the last ending in 1,376 zeros
        Coded{"three_devices_padded", {"3", "2", "4"}, 100000, 3, 2, 4, 256, 33792, "4"},
        Coded{"w_absent", {"3", "2"}, 100000, 3, 2, 8, 256, 34816, ""},
        Coded{"six_chunks_short_last", {"4", "3", "4", "8"}, 2700000, 4, 3, 4, 8, 675008, "4"},
        Coded{"chunk_multiple_padded", {"2", "2", "4", "8", "524288"}, 1000000, 2, 2, 4, 8, 524288, "4"},
        Coded{"size_per_split_below_input", {"3", "1", "8", "16", "4000"}, 20000, 3, 1, 8, 16, 4096, "8"},
        Coded{"w_raised", {"10", "10", "4", "8"}, 50000, 10, 10, 5, 8, 5000, "4"},
        Coded{"w_1", {"1", "1", "1", "8"}, 1000, 1, 1, 1, 8, 1000, "1"},
        Coded{"w_16", {"3", "2", "16", "8"}, 70000, 3, 2, 16, 8, 23424, "16"},
        Coded{"w_32", {"2", "2", "32", "8"}, 10000, 2, 2, 32, 8, 5120, "32"},
        Coded{"beyond_256_devices", {"250", "10", "8", "8"}, 250 * 72 * 2 + 5, 250, 10, 9, 8, 216, "8"},
        Coded{"empty_input", {"3", "2", "4"}, 0, 3, 2, 4, 256, 0, "4"}),
    [](const ::testing::TestParamInfo<Coded> &info) { return std::string(info.param.name); });

TEST_F(Encoder, ExistingCodingDirectoryIsReused)
{
    std::mt19937 rng(4);
    put_file(work_ / "in", random_bytes(1000, rng));
    put_file(work_ / "Coding" / "keep.txt", {'k'});
    put_file(work_ / "Coding" / "in_k1", random_bytes(100000, rng));  // longer than the new file
    const ToolResult r = run({"in", "2", "1", "4", "8"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_text(work_ / "Coding" / "keep.txt"), "k");
    EXPECT_EQ(fs::file_size(work_ / "Coding" / "in_k1"), 512u);
}

// ---- failures that end the run with status 1 --------------------------------

TEST_F(Encoder, InputThatCannotBeOpened)
{
    const ToolResult r = run({"missing", "3", "2"});
    EXPECT_EQ(r.status, 1);
    // The fixed message, then the file and the reason on a line of their own.
    EXPECT_EQ(r.err, "Unable to open file.\nmissing: No such file or directory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(listing(work_).empty());

    put_file(work_ / "plain", {'x'});
    const ToolResult under_file = run({"plain/in", "3", "2"});
    EXPECT_EQ(under_file.status, 1);
    EXPECT_EQ(under_file.err, "Unable to open file.\nplain/in: Not a directory\n");
    EXPECT_EQ(listing(work_), std::vector<std::string>{"plain"});
}

TEST_F(Encoder, SpreadOverOneDirectoryTwiceIsRefused)
{
    put_file(work_ / "in", {'x'});
    const ToolResult r = run({"--spread", "a,./a/", "in", "2", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "--spread lists a and ./a, which are one directory; nothing was written\n");
    EXPECT_TRUE(fs::is_empty(work_ / "a"));
}

TEST_F(Encoder, CodingDirectoryThatCannotBeMade)
{
    // Only the last component is made: a parent that is missing may be a
    // disk that is not mounted. The first component in the way is named.
    put_file(work_ / "file", {'x'});
    const std::string unmounted = " does not exist; only the last component is made, as a missing parent may be a disk "
                                  "that is not mounted";
    fs::create_directories(work_ / "a");
    for (const auto &[dir, reason] : std::vector<std::pair<std::string, std::string>>{
             {"no/such", "No such file or directory: no" + unmounted},
             {"a/b/c/d", "No such file or directory: a/b" + unmounted},
             {"./a/b/c", "No such file or directory: ./a/b" + unmounted},
             {(work_ / "x/y").string(), "No such file or directory: " + (work_ / "x").string() + unmounted},
             {"file", "Not a directory"},
             {"file/sub", "Not a directory: file is a file, not a directory"},
             {"a/file/sub", "No such file or directory: a/file" + unmounted}}) {
        const ToolResult r = run({"--coding-dir", dir, "file", "3", "2"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Unable to create Coding directory.\n" + dir + ": " + reason + "\n");
    }
    EXPECT_EQ(listing(work_), (std::vector<std::string>{"a", "file"}));
    EXPECT_TRUE(fs::is_empty(work_ / "a"));
    fs::remove(work_ / "file");
    fs::remove(work_ / "a");

    // A removed working directory refuses mkdir whatever the privileges.
    put_file(root_ / "in", {'x'});
    const int removed = open(work_.c_str(), O_DIRECTORY | O_RDONLY);
    ASSERT_GE(removed, 0) << std::strerror(errno);
    ASSERT_EQ(rmdir(work_.c_str()), 0) << std::strerror(errno);
    const ToolResult r = run({(root_ / "in").string(), "3", "2"}, removed);
    close(removed);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unable to create Coding directory.\nCoding: No such file or directory: the working directory has "
                     "been removed\n");
    EXPECT_EQ(r.out, "");
}

// Input that yields fewer bytes than its size: a message, status 1, and no
// device file with zeros in place of the data.
TEST_F(Encoder, ShortReadWritesNothing)
{
    fs::create_directory(work_ / "dir");
    ToolResult r = run({"dir", "3", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unable to read dir: Is a directory\n");
    EXPECT_FALSE(fs::exists(work_ / "Coding"));

    // sysfs files claim a page and hold a few bytes.
    for (const char *path : {"/sys/devices/system/cpu/online", "/sys/devices/system/cpu/possible"}) {
        struct stat st;
        const std::vector<char> bytes = file_bytes(path);
        if (stat(path, &st) != 0 || bytes.empty() || int64_t(bytes.size()) >= int64_t(st.st_size)) continue;
        r = run({path, "3", "2"});
        EXPECT_EQ(r.status, 1);
        const std::string report = "didn't read enough:" + std::to_string(st.st_size) + "\n";
        ASSERT_GE(r.out.size(), report.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - report.size()), report);
        EXPECT_EQ(without_engine_line(r.err), std::string("Unable to read ") + path + ": " + std::to_string(bytes.size()) + " of " +
                             std::to_string(st.st_size) + " bytes could be read\n");
        EXPECT_TRUE(object_listing(work_ / "Coding").empty());
        return;
    }
    GTEST_SKIP() << "no file here whose size exceeds its bytes";
}

struct OutputFault {
    const char *name;
    const char *entry;  // the entry put in the way, or the write that fails as on a full disk
    enum { plain_file, directory, full_disk } kind;
    const char *failure, *file, *reason;  // "Unable to <failure> <cwd>/<file>: <reason>"
};

std::ostream &operator<<(std::ostream &os, const OutputFault &f) { return os << f.name; }

class EncoderOutputFaults : public Encoder, public ::testing::WithParamInterface<OutputFault> {};

TEST_P(EncoderOutputFaults, NameTheFileAndTheReason)
{
    const OutputFault &f = GetParam();
    std::mt19937 rng(5);
    put_file(work_ / "in", random_bytes(5000, rng));
    std::vector<std::string> args{"in", "3", "2", "4", "8"};
    switch (f.kind) {
    case OutputFault::plain_file: put_file(work_ / f.entry, {'p'}); break;
    case OutputFault::directory: fs::create_directories(work_ / f.entry); break;
    case OutputFault::full_disk: args = with_write_fault(f.entry, args); break;
    }
    const ToolResult r = f.kind == OutputFault::full_disk ? run_tool("/usr/bin/env", args, work_.string()) : run(args);
    EXPECT_EQ(r.status, 1);
    // A Coding that is no directory is refused before anything else.
    const std::string message =
        f.kind == OutputFault::plain_file
            ? std::string("Unable to create Coding directory.\n") + f.file + ": " + f.reason + "\n"
            : std::string("Unable to ") + f.failure + " " + (work_ / f.file).string() + ": " + f.reason + "\n";
    EXPECT_EQ(f.kind == OutputFault::plain_file ? r.err : without_engine_line(r.err), message);
    EXPECT_EQ(r.out.find("En_Total"), std::string::npos) << r.out;
    if (f.kind == OutputFault::plain_file) {
        EXPECT_EQ(file_text(work_ / f.entry), "p");
    } else {
        // Nothing of the run is left but what was in the way.
        const std::vector<std::string> left = object_listing(work_ / "Coding");
        EXPECT_EQ(left, f.kind == OutputFault::directory ? std::vector<std::string>{"in_m2"}
                                                         : std::vector<std::string>{});
    }
}

// Outputs are numbered from 0: the k data and m coding pieces, then the
// metadata file and the checksum file.
INSTANTIATE_TEST_SUITE_P(
    Entries, EncoderOutputFaults,
    ::testing::Values(OutputFault{"coding_is_a_plain_file", "Coding", OutputFault::plain_file,
                                  "create", "Coding", "Not a directory"},
                      OutputFault{"coding_file_is_a_directory", "Coding/in_m2", OutputFault::directory,
                                  "create", "Coding/in_m2", "Is a directory"},
                      OutputFault{"full_disk_data_file", "1.1", OutputFault::full_disk,
                                  "write", "Coding/in_k2", "No space left on device"},
                      OutputFault{"full_disk_metadata_file", "5.1", OutputFault::full_disk,
                                  "write", "Coding/in_meta.txt", "No space left on device"},
                      OutputFault{"full_disk_checksum_file", "6.1", OutputFault::full_disk,
                                  "write", "Coding/in_checksums.txt", "No space left on device"}),
    [](const ::testing::TestParamInfo<OutputFault> &info) { return std::string(info.param.name); });

// A working directory deeper than PATH_MAX, made and entered one component at
// a time: names are not cut and files still open.
TEST_F(Encoder, WorkingDirectoryOfAnyLength)
{
    const std::string component(200, 'd');
    std::vector<int> fds{open(work_.c_str(), O_DIRECTORY | O_RDONLY)};
    ASSERT_GE(fds.back(), 0);
    for (int depth = 0; depth < 30; ++depth) {  // some 6,000 characters
        ASSERT_EQ(mkdirat(fds.back(), component.c_str(), 0700), 0) << std::strerror(errno);
        fds.push_back(openat(fds.back(), component.c_str(), O_DIRECTORY | O_RDONLY));
        ASSERT_GE(fds.back(), 0);
    }
    const int deep = fds.back();
    const char content[] = "some bytes to code";
    const int in = openat(deep, "in", O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(write(in, content, sizeof content), ssize_t(sizeof content));
    close(in);

    const ToolResult r = run({"in", "2", "1", "4", "8"}, deep);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_engine_line(r.err), "");
    const char *files[] = {"in_k1", "in_k2", "in_m1", "in_meta.txt", "in_checksums.txt", "in.lock"};
    for (const char *f : files) {
        struct stat st;
        EXPECT_EQ(fstatat(deep, (std::string("Coding/") + f).c_str(), &st, 0), 0) << f;
        if (std::strncmp(f, "in_", 3) == 0 && std::strchr(f, '.') == nullptr) {
            EXPECT_EQ(st.st_size, 32) << f;
        }
        unlinkat(deep, (std::string("Coding/") + f).c_str(), 0);
    }
    unlinkat(deep, "Coding/.vaskel", AT_REMOVEDIR);
    unlinkat(deep, "Coding", AT_REMOVEDIR);
    unlinkat(deep, "in", 0);
    // remove_all would need the full path, longer than the system takes
    for (size_t i = fds.size() - 1; i > 0; --i) {
        close(fds[i]);
        EXPECT_EQ(unlinkat(fds[i - 1], component.c_str(), AT_REMOVEDIR), 0);
    }
    close(fds[0]);
}


// ---- streaming ----------------------------------------------------------------

// Runs `program` with `args` under the variables of `env` ("NAME=value"),
// through /usr/bin/env, ended by /usr/bin/timeout if it hangs (status 124).
ToolResult run_with(const std::vector<std::string> &env, const std::vector<std::string> &args,
                    const fs::path &directory, const std::string &program = VASKEL_ENCODER_PATH)
{
    std::vector<std::string> all{"60", "/usr/bin/env"};
    all.insert(all.end(), env.begin(), env.end());
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    return run_tool("/usr/bin/timeout", all, directory.string());
}

// Every file of Coding/ but the lock, with its bytes.
std::map<std::string, std::vector<char>> object_files(const fs::path &dir)
{
    std::map<std::string, std::vector<char>> files;
    for (const std::string &name : object_listing(dir)) files[name] = file_bytes(dir / name);
    return files;
}

std::function<fs::path(char, int)> pieces_in(const fs::path &dir, const std::string &base)
{
    return [dir, base](char kind, int i) { return dir / (base + "_" + kind + std::to_string(i)); };
}

struct Streamed {
    int64_t device_bytes;  // of the run, a whole number of stripes
    const char *segment;   // VASKEL_SEGMENT_BYTES
};

// w 4, packetsize 8: stripes of 32 bytes, chunks of 128 KiB. Segments of
// one unit (a stripe for the CPU engine, a chunk for gm, the GPU's engine,
// here on the CPU device), of several, and sizes on either side of the chunk
// and segment boundaries.
TEST_F(Encoder, SegmentsGiveTheBytesOfOneShot)
{
    const int64_t chunk = 128 << 10;
    const std::vector<Streamed> cases = {
        {32, "1"},
        {1000 * 32, "1"},
        {3 * chunk - 32, "4096"},
        {3 * chunk, "4096"},
        {3 * chunk + 32, "4096"},
        {3 * chunk + 32, "4000"},  // 125 stripes, across the chunks
        {5 * chunk - 32, "262145"},  // rounded up to three chunks
        {5 * chunk + 64, "262144"},
    };
    std::mt19937 rng(9);
    for (const Streamed &c : cases) {
        SCOPED_TRACE(std::to_string(c.device_bytes) + " bytes per device, segments of " + c.segment);
        const std::vector<char> input = random_bytes(size_t(3 * c.device_bytes - 7), rng);
        put_file(work_ / "in", input);
        for (const char *engine : {"cpu", "gm"}) {
            SCOPED_TRACE(engine);
            fs::remove_all(work_ / "Coding");
            const ToolResult r = run_with({std::string("VASKEL_SEGMENT_BYTES=") + c.segment,
                                           std::string("VASKEL_ENCODER_ENGINE=") + engine},
                                          {"in", "3", "2", "4", "8"}, work_);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find(std::string(", ") + engine + " engine"), std::string::npos) << r.err;
            const std::string sizes = "size_per_split:" + std::to_string(c.device_bytes) + "Encoding Time";
            EXPECT_NE(r.out.find(sizes), std::string::npos) << r.out;
            expect_pieces_of_jerasure(pieces_in(work_ / "Coding", "in"), input, 3, 2, 4, 8, c.device_bytes);
            EXPECT_EQ(file_text(work_ / "Coding" / "in_meta.txt"),
                      "in\n" + std::to_string(c.device_bytes) + "\n3 2 4 8 " + std::to_string(3 * c.device_bytes) +
                          "\n4\n" + std::to_string(input.size()) + "\n");
        }
    }
}

// Nothing but a regular file has a size to code: each of these is refused at
// once, before the Coding directory is made, and none is waited on.
TEST_F(Encoder, RefusesInputsThatAreNotRegularFiles)
{
    fs::create_directory(work_ / "dir");
    ASSERT_EQ(mkfifo((work_ / "fifo").c_str(), 0600), 0) << std::strerror(errno);  // no writer, ever
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);  // inherited by the run, with bytes in it
    ASSERT_EQ(write(pipe_fds[1], "bytes", 5), 5);
    const std::string pipe_path = "/proc/self/fd/" + std::to_string(pipe_fds[0]);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"dir", "Unable to read dir: Is a directory\n"},
        {"fifo", "Unable to read fifo: it is a pipe; only regular files can be encoded\n"},
        {pipe_path, "Unable to read " + pipe_path + ": it is a pipe; only regular files can be encoded\n"},
        {"/dev/zero", "Unable to read /dev/zero: it is a character device; only regular files can be encoded\n"},
    };
    for (const auto &[input, message] : cases) {
        SCOPED_TRACE(input);
        const ToolResult r = run_with({}, {input, "3", "2"}, work_);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(work_ / "Coding"));
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// A name with a line feed cannot be line 1 of the metadata file: refused
// before anything is read or made, not after the whole file is coded.
TEST_F(Encoder, RefusesANameWithALineFeed)
{
    put_file(work_ / "two\nlines", std::vector<char>(5000, 'x'));
    const ToolResult r = run_with({}, {"two\nlines", "3", "2"}, work_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unable to encode two\nlines: its name holds a line feed, which the metadata file cannot record; "
                     "nothing was written. Give the file another name (a link will do).\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(work_ / "Coding"));
}

// A second encode of `in` killed, or failing as on a full disk, at each of
// its writes in turn leaves the first object as it was, byte for byte; the
// next whole run removes what the killed ones left and replaces the object.
TEST_F(Encoder, InterruptedEncodeLeavesThePreviousObject)
{
    std::mt19937 rng(10);
    const std::vector<std::string> args{"in", "3", "2", "4", "8"};
    // Segments of a chunk, which every engine takes: 333,344 bytes per device
    // make two of 128 KiB and a short one.
    const std::string segments = "VASKEL_SEGMENT_BYTES=131072";
    put_file(work_ / "in", random_bytes(1000000, rng));
    ASSERT_EQ(run_with({segments}, args, work_).status, 0);
    const auto first = object_files(work_ / "Coding");
    ASSERT_EQ(first.size(), 7u);

    const std::vector<char> second = random_bytes(1000000, rng);
    put_file(work_ / "in", second);
    // Outputs 0 to 4 are the pieces, written once a segment; 5 and 6 the
    // metadata and checksum files, written once.
    std::vector<std::string> faults;
    for (int output = 0; output < 7; ++output)
        for (int write = 1; write <= (output < 5 ? 3 : 1); ++write)
            faults.push_back(std::to_string(output) + "." + std::to_string(write));
    for (const std::string &fault : faults) {
        for (bool kill : {true, false}) {
            SCOPED_TRACE("write " + fault + (kill ? " killed" : " failed"));
            const ToolResult r = run_with({segments, "VASKEL_FAULT_WRITE=" + fault + (kill ? ":kill" : "")}, args, work_);
            EXPECT_EQ(r.status, kill ? 128 + SIGKILL : 1) << r.err;
            EXPECT_TRUE(object_files(work_ / "Coding") == first) << "the first object changed";
            // A failure removes its own temporaries, a killed run cannot
            // (7 and the run's mark); the next run removes them.
            EXPECT_EQ(listing(work_ / "Coding" / ".vaskel").size(), kill ? 8u : 0u);
        }
    }
    // A fault beyond the last write changes nothing: the run is whole.
    const ToolResult r = run_with({segments, "VASKEL_FAULT_WRITE=0.4"}, args, work_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(object_files(work_ / "Coding").size(), 7u) << "temporaries of the killed runs are left";
    expect_pieces_of_jerasure(pieces_in(work_ / "Coding", "in"), second, 3, 2, 4, 8, 333344);
}

// report.txt and report.md share Coding/report_meta.txt.
TEST_F(Encoder, RefusesToOverwriteAnotherObject)
{
    std::mt19937 rng(11);
    put_file(work_ / "report.txt", random_bytes(3000, rng));
    put_file(work_ / "report.md", random_bytes(3000, rng));
    ASSERT_EQ(run({"report.txt", "2", "1", "4", "8"}).status, 0);
    const auto first = object_files(work_ / "Coding");

    ToolResult r = run({"report.md", "2", "1", "4", "8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, (work_ / "Coding/report_meta.txt").string() +
                         " holds the object encoded from report.txt; encoding report.md would overwrite it. Nothing "
                         "was written. Encode it into a directory of its own with --coding-dir DIR (and give "
                         "vaskelDecoder the same), or remove that object.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(object_files(work_ / "Coding") == first);

    // As the message says: a directory of its own.
    r = run({"--coding-dir", "md", "report.md", "2", "1", "4", "8"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(work_ / "md/report_k1.md"));
    EXPECT_TRUE(object_files(work_ / "Coding") == first);

    // The same argument again re-encodes its own object.
    r = run({"report.txt", "2", "1", "4", "8"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// While another run holds the object's lock, a run on it is refused with
// nothing written; a run on another object goes ahead.
TEST_F(Encoder, LockedObjectIsRefused)
{
    std::mt19937 rng(12);
    put_file(work_ / "in", random_bytes(3000, rng));
    put_file(work_ / "other", random_bytes(3000, rng));
    fs::create_directory(work_ / "Coding");
    const int lock = open((work_ / "Coding" / "in.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);

    ToolResult r = run({"in", "2", "1", "4", "8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Another vaskelEncoder or vaskelDecoder is working on this object (it holds " +
                         (work_ / "Coding/in.lock").string() + "); nothing was written. Run again once it has ended.\n");
    EXPECT_TRUE(object_listing(work_ / "Coding").empty());
    EXPECT_EQ(run({"other", "2", "1", "4", "8"}).status, 0);

    close(lock);
    r = run({"in", "2", "1", "4", "8"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// More than 4 GiB, most of it a hole: pieces of more than 2^31 bytes whose
// sampled stripes equal Jerasure's, and report lines of 64-bit values.
TEST_F(Encoder, InputAbove4GiB)
{
#ifdef VASKEL_SANITIZED
    GTEST_SKIP() << "6 GiB of pieces; the plain build runs it";
#endif
    const int64_t size = (int64_t(4) << 30) + 12345;
    const int k = 2, m = 1, w = 8, packetsize = 256;
    const int64_t sps = (size / 2 + 2047) / 2048 * 2048;  // 2147489792: above 2^31
    std::mt19937 rng(13);
    // Random bytes where the offsets cross 2^31 and 2^32, at the device
    // boundary and at both ends.
    const std::vector<int64_t> marks = {0, (int64_t(1) << 31) - 4096, sps - 4096, (int64_t(1) << 32) - 4096,
                                        size - 8192};
    {
        const int fd = open((work_ / "big").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        for (int64_t at : marks) {
            const std::vector<char> bytes = random_bytes(8192, rng);
            ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), 8192);
        }
        close(fd);
    }
    const ToolResult r = run({"big", "2", "1", "8"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_engine_line(r.err), "");  // no progress line: standard error is no terminal
    expect_report(r.out, {"Data Size : 4096 MB", "raw_data_size:" + std::to_string(size) +
                                                     " size_per_split:" + std::to_string(sps) + kTime,
                          speed(256), kTotal});
    const fs::path dir = work_ / "Coding";
    for (const char *piece : {"big_k1", "big_k2", "big_m1"}) EXPECT_EQ(int64_t(fs::file_size(dir / piece)), sps);

    auto bytes_at = [](const fs::path &path, int64_t at, int64_t n) {
        std::vector<char> bytes(size_t(n), 0);  // zeros past the end, as the padding
        const int fd = open(path.c_str(), O_RDONLY);
        const ssize_t got = fd < 0 ? -1 : pread(fd, bytes.data(), bytes.size(), at);
        EXPECT_GE(got, 0) << path;
        if (fd >= 0) close(fd);
        return bytes;
    };
    // The stripes of every device around each mark, and a stretch of hole.
    std::vector<int64_t> samples = {int64_t(1) << 30};
    for (int64_t mark : marks)
        for (int i = 0; i < k; ++i) {
            const int64_t d = mark - i * sps;
            if (d >= 0 && d < sps) samples.push_back(std::max<int64_t>(0, d / 2048 * 2048 - 4096));
        }
    const std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    for (int64_t at : samples) {
        SCOPED_TRACE("device offset " + std::to_string(at));
        const int64_t n = std::min<int64_t>(20480, sps - at);
        Devices data;
        for (int i = 0; i < k; ++i) {
            data.push_back(bytes_at(work_ / "big", i * sps + at, n));
            EXPECT_TRUE(bytes_at(dir / ("big_k" + std::to_string(i + 1)), at, n) == data.back()) << "data " << i + 1;
        }
        const Devices coding = jerasure_encode(k, m, w, bitmatrix, data, int(n), packetsize);
        EXPECT_TRUE(bytes_at(dir / "big_m1", at, n) == coding[0]);
    }
    // A synthetic input of that size streams too, through no buffer of its size.
    const ToolResult synthetic = run({"-5000000000", "2", "1"});
    ASSERT_EQ(synthetic.status, 0) << synthetic.err;
    expect_report(synthetic.out, {"Data Size : 4768 MB", "raw_data_size:5000000000 size_per_split:2500001792" + kTime,
                                  speed(256), kTotal});
}


// On a terminal, an input above 256 MiB gets a progress line on standard
// error, cleared at the end; elsewhere (every other test) none.
TEST_F(Encoder, ProgressLineOnATerminal)
{
    if (!fs::exists("/usr/bin/script") || run_tool("/usr/bin/script", {"-qec", "true", "/dev/null"}, work_.string()).status != 0)
        GTEST_SKIP() << "no script(1) that can give the run a terminal";
    const int fd = open((work_ / "big").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 300 << 20), 0);  // a hole: quick to read, and its pieces stay holes
    close(fd);
    const ToolResult r = run_tool("/usr/bin/script", {"-qec", std::string(VASKEL_ENCODER_PATH) + " big 3 1", "/dev/null"},
                                  work_.string());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\r[0-9]+ of 300 MiB, [0-9]+ MB/s, [0-9]+ s left\x1b\\[K")))
        << r.out;
    // Cleared before the report goes on after it.
    const size_t cleared = r.out.rfind("\r\x1b[K");
    ASSERT_NE(cleared, std::string::npos) << "the line is not cleared";
    EXPECT_NE(r.out.find("raw_data_size:", cleared), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("En_Total"), std::string::npos) << r.out;
}

}  // namespace
