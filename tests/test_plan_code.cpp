// Looking at what a plan runs: the text vaskel_plan_describe gives, and the
// generated code vaskel_plan_dump_code and VASKEL_DUMP write, read back by a
// disassembler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <regex>
#include <unistd.h>

#include "device_placement.h"
#include "support.h"
#include "vaskel.h"
#include "cpu_engine/plan.h"

using namespace vaskel_test;
namespace engine = vaskel::cpu_engine;

namespace {

enum class Offsets { staggered, pages };  // device d at vaskel::device_stagger(d), or at a page's start

// Devices of size bytes each, device d at offsets[d] bytes into its pages.
class PagedDevices {
public:
    PagedDevices(int count, int64_t size, const std::vector<size_t> &offsets)
    {
        for (int d = 0; d < count; ++d) {
            void *block = nullptr;
            EXPECT_EQ(posix_memalign(&block, 4096, size_t(size) + 4096), 0);
            std::memset(block, d, size_t(size) + 4096);
            blocks_.push_back(block);
            pointers_.push_back(static_cast<char *>(block) + offsets[size_t(d)]);
        }
    }
    ~PagedDevices()
    {
        for (void *b : blocks_) std::free(b);
    }
    char **pointers() { return pointers_.data(); }

private:
    std::vector<void *> blocks_;
    std::vector<char *> pointers_;
};

std::string described(const vaskel_plan *plan, char **data = nullptr, char **coding = nullptr, int64_t size = 0)
{
    char text[1024];
    EXPECT_EQ(vaskel_plan_describe(plan, data, coding, size, text, sizeof text), VASKEL_OK);
    return text;
}

// The number after `before` in the text (-1 where it is not there).
long number_after(const std::string &text, const std::string &before)
{
    const size_t at = text.find(before);
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + before.size(), nullptr, 10);
}

// A directory of its own for one test's files, removed with them.
class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/vaskel-plan-code-XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        path_ = name;
    }
    ~TempDir()
    {
        for (const std::string &f : files()) std::remove((path_ + "/" + f).c_str());
        rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        if (DIR *dir = opendir(path_.c_str())) {
            while (dirent *e = readdir(dir))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const std::string &file) const
    {
        std::ifstream in(path_ + "/" + file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string path_;
};

// Generated code for AVX2 alone for the scope, where AVX-512VL would be used.
struct Avx2Only {
    explicit Avx2Only(bool only) { engine::avx2_only_for_tests(only); }
    ~Avx2Only() { engine::avx2_only_for_tests(false); }
};

}  // namespace

// An encode plan's text: its geometry and program, its code of the kind the
// machine gets, each form's size within bounds that a generator emitting
// nothing, or several times what its counts say, falls outside, and the form
// a run takes on staggered and on page-aligned devices (a large run streamed
// where the outputs lie at offsets of their own; at one offset the AVX2 code
// stores in place, or leaves devices crowded in the caches to the
// interpreter).
TEST(PlanCode, AnEncodePlanSaysItsCodeItsSizeAndItsFormForTheBuffers)
{
    if (!engine::generated_code_allowed()) GTEST_SKIP() << "no generated code on this machine";
    const int w = 8;
    struct Case {
        bool avx2;
        int k, m;
        int packetsize;  // one per geometry and code: each gets a plan of its own from the cache
        int64_t size;    // 4 MiB: outputs stored around the caches
        Offsets offsets;
        const char *form;
    } cases[] = {
        {true, 4, 2, 256, 4 << 20, Offsets::staggered, "streamed"},
        {true, 4, 2, 256, 4 << 20, Offsets::pages, "in_place"},
        {false, 4, 2, 512, 4 << 20, Offsets::staggered, "streamed"},
        {false, 4, 2, 512, 4 << 20, Offsets::pages, "streamed"},
        // 12 devices at one offset, their packets in 2 set groups, in the
        // caches: the AVX2 code leaves them to the interpreter.
        {true, 10, 2, 2048, 128 << 10, Offsets::pages,
         "interpreter (faster than the code on devices crowded at one offset of their pages)"},
        // 14 at one offset, 4 set groups: the crowded form, made for 32 output rows.
        {true, 10, 4, 1024, 128 << 10, Offsets::pages, "crowded"},
        {false, 10, 4, 2048, 128 << 10, Offsets::pages, "crowded"},
    };
    for (const Case &c : cases) {
        if (!c.avx2 && !engine::avx512_code_allowed()) continue;
        const int k = c.k, m = c.m;
        const int64_t size = c.size;
        const std::string at = std::string(c.avx2 ? "AVX2" : "AVX-512VL") + " code, k " + std::to_string(k) + ", packetsize " +
                               std::to_string(c.packetsize) + (c.offsets == Offsets::pages ? ", paged" : ", staggered");
        Avx2Only only(c.avx2);
        std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
        vaskel_plan *plan = nullptr;
        ASSERT_EQ(vaskel_plan_encode(&plan, k, m, w, bitmatrix.data(), c.packetsize), VASKEL_OK);
        std::vector<size_t> offsets;
        for (int d = 0; d < k + m; ++d)
            offsets.push_back(c.offsets == Offsets::pages ? 0 : size_t(vaskel::device_stagger(d)));
        PagedDevices devices(k + m, size, offsets);
        const std::string text = described(plan, devices.pointers(), devices.pointers() + k, size);

        EXPECT_NE(text.find("kind: encode\n"), std::string::npos) << at << "\n" << text;
        EXPECT_NE(text.find("geometry: k " + std::to_string(k) + " m " + std::to_string(m) + " w 8 packetsize " +
                            std::to_string(c.packetsize) + "\n"),
                  std::string::npos)
                << at << "\n"
                << text;
        EXPECT_NE(text.find(c.avx2 ? "code: AVX2, " : "code: AVX-512VL, "), std::string::npos) << at << "\n" << text;
        EXPECT_NE(text.find(std::string("run on these buffers: ") + c.form + "\n"), std::string::npos)
                << at << "\n"
                << text;

        const std::string window = text.substr(std::min(text.find("code a "), text.size()));
        const long plain = number_after(text, "XORs ("), xors = number_after(window, "-byte window: ");
        const long loads = number_after(window, "XORs, "), stores = number_after(window, "loads, ");
        const long total = number_after(text, "code: " + std::string(c.avx2 ? "AVX2" : "AVX-512VL") + ", ");
        EXPECT_GT(xors, 0) << at << "\n" << text;
        EXPECT_LE(xors, plain) << at << "\n" << text;
        EXPECT_EQ(stores, m * w) << at << "\n" << text;
        // A step of 64 bytes runs one window body (AVX-512VL) or two (AVX2),
        // each XOR and store an instruction of 4 bytes at least (a load may
        // be an XOR's operand); with the loop, the prefetches of w lines a
        // device and the frame, no form needs 24 bytes a counted op.
        const long bodies = c.avx2 ? 2 : 1;
        long forms = 0;
        const bool crowded = m * w > 16 && c.packetsize >= 1024;  // the geometries the form is made for
        for (const char *form : {"in_place ", "streamed ", "crowded "}) {
            if (std::strcmp(form, "crowded ") == 0 && !crowded) continue;
            const long bytes = number_after(text, form);
            EXPECT_GE(bytes, 4 * (xors + stores) * bodies) << at << ", " << form << "\n" << text;
            EXPECT_LE(bytes, 24 * (xors + loads + stores) * bodies + 16 * (k + m) * w + 512)
                    << at << ", " << form << "\n"
                    << text;
            forms += bytes;
        }
        const size_t code_line = text.find("code: ");
        EXPECT_EQ(text.substr(code_line, text.find('\n', code_line) - code_line).find("crowded") != std::string::npos,
                  crowded)
                << at << "\n"
                << text;
        EXPECT_EQ(total, forms) << at << "\n" << text;
        vaskel_plan_free(plan);
    }
}

// Where no code runs a plan, the text says why; the kind of each plan.
TEST(PlanCode, APlanWithoutCodeSaysWhy)
{
    const int k = 4, m = 2, w = 8, packetsize = 256;
    std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    vaskel_plan_options no_code;
    vaskel_plan_options_init(&no_code);
    no_code.generated_code = 0;
    const int lost[] = {0, 5, -1};
    struct Case {
        const char *name;
        std::function<int(vaskel_plan **)> make;
        std::vector<std::string> lines;
        bool dumps_nothing;
    } cases[] = {
        {"options without code",
         [&](vaskel_plan **p) { return vaskel_plan_encode_with(p, k, m, w, bitmatrix.data(), packetsize, &no_code); },
         {"kind: encode\n", "code: none, the interpreter runs the plan: the plan's options ask for no generated code\n",
          "run on these buffers: interpreter\n"},
         true},
        {"a new decode pattern",
         [&](vaskel_plan **p) { return vaskel_plan_decode(p, k, m, w, bitmatrix.data(), lost, packetsize); },
         {"kind: decode of lost devices 0 5\n",
          engine::generated_code_allowed() ? "code: none, the interpreter runs the plan: not made yet: a decode plan "
                                             "gets it once the interpreter has coded 8388608 bytes of its sources "
                                             "(0 so far)\n"
                                           : "code: none, the interpreter runs the plan: ",
          "run on these buffers: interpreter\n"},
         true},
        {"an update",
         [&](vaskel_plan **p) { return vaskel_plan_update(p, k, m, w, bitmatrix.data(), 3, packetsize); },
         {"kind: update of data device 3\n", "geometry: m 2 w 8 packetsize 256 (sources: the delta and the 2 coding "
                                             "devices)\n"},
         false},
    };
    for (const Case &c : cases) {
        vaskel_plan *plan = nullptr;
        ASSERT_EQ(c.make(&plan), VASKEL_OK) << c.name;
        PagedDevices devices(k + m, w * packetsize, std::vector<size_t>(k + m, 0));
        const std::string text = described(plan, devices.pointers(), devices.pointers() + k, w * packetsize);
        for (const std::string &line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << c.name << "\n" << text;
        if (c.dumps_nothing) {
            TempDir dir;
            EXPECT_EQ(vaskel_plan_dump_code(plan, dir.path().c_str()), VASKEL_ERR_PARAMETER) << c.name;
            EXPECT_TRUE(dir.files().empty()) << c.name;
        }
        vaskel_plan_free(plan);
    }
}

// What the calls refuse: no plan, no text, a buffer too small (as much as
// fits, NUL-terminated), buffers a run would refuse, a directory that cannot
// be written.
TEST(PlanCode, RefusalsOfDescribeAndDump)
{
    const int k = 4, m = 2, w = 8, packetsize = 256;
    std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    vaskel_plan *plan = nullptr;
    ASSERT_EQ(vaskel_plan_encode(&plan, k, m, w, bitmatrix.data(), packetsize), VASKEL_OK);
    const std::string whole = described(plan);
    char text[16];
    std::memset(text, 'x', sizeof text);
    PagedDevices devices(k + m, w * packetsize, std::vector<size_t>(k + m, 0));
    std::vector<char *> one_missing(devices.pointers(), devices.pointers() + k + m);
    one_missing[1] = nullptr;
    EXPECT_EQ(vaskel_plan_describe(nullptr, nullptr, nullptr, 0, text, sizeof text), VASKEL_ERR_NULL);
    EXPECT_EQ(vaskel_plan_describe(plan, nullptr, nullptr, 0, nullptr, 16), VASKEL_ERR_NULL);
    EXPECT_EQ(vaskel_plan_describe(plan, nullptr, nullptr, 0, text, 0), VASKEL_ERR_SIZE);
    EXPECT_EQ(vaskel_plan_describe(plan, nullptr, nullptr, 0, text, sizeof text), VASKEL_ERR_SIZE);
    EXPECT_EQ(std::string(text), whole.substr(0, sizeof text - 1));
    EXPECT_EQ(vaskel_plan_describe(plan, one_missing.data(), one_missing.data() + k, w * packetsize, text, sizeof text),
              VASKEL_ERR_NULL);
    EXPECT_EQ(vaskel_plan_describe(plan, devices.pointers(), devices.pointers() + k, w * packetsize + 8, text,
                                   sizeof text),
              VASKEL_ERR_SIZE);
    EXPECT_EQ(vaskel_plan_dump_code(nullptr, "/tmp"), VASKEL_ERR_NULL);
    EXPECT_EQ(vaskel_plan_dump_code(plan, nullptr), VASKEL_ERR_NULL);
    if (engine::generated_code_allowed()) {
        EXPECT_EQ(vaskel_plan_dump_code(plan, "/nonexistent/directory"), VASKEL_ERR_PARAMETER);
    }
    vaskel_plan_free(plan);
}

// The code written by the call and under VASKEL_DUMP: a file a form, named
// by the plan and the form, its bytes those of the form's size in the text,
// which a disassembler reads as AVX2 XORs of ymm registers ending in a
// return.
TEST(PlanCode, DumpedCodeDisassemblesToVectorXors)
{
    if (!engine::generated_code_allowed()) GTEST_SKIP() << "no generated code on this machine";
    const bool objdump = std::system("objdump --version > /dev/null 2>&1") == 0;
    const int k = 4, m = 2, w = 8, packetsize = 1024;
    const std::string name_start = "encode-k4-m2-w8-p1024-";
    Avx2Only only(true);
    for (bool by_environment : {false, true}) {
        const std::string at = by_environment ? "VASKEL_DUMP" : "vaskel_plan_dump_code";
        TempDir dir;
        std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
        bitmatrix[size_t(by_environment)] ^= 1;  // a matrix of its own: a new plan, whose code is made now
        vaskel_plan *plan = nullptr;
        if (by_environment) setenv("VASKEL_DUMP", dir.path().c_str(), 1);
        ASSERT_EQ(vaskel_plan_encode(&plan, k, m, w, bitmatrix.data(), packetsize), VASKEL_OK) << at;
        unsetenv("VASKEL_DUMP");
        if (!by_environment) {
            EXPECT_EQ(vaskel_plan_dump_code(plan, dir.path().c_str()), VASKEL_OK) << at;
        }
        const std::string text = described(plan);

        const std::vector<std::string> files = dir.files();
        ASSERT_EQ(files.size(), 2u) << at;
        const std::string name = files[0].substr(0, files[0].find('.'));
        EXPECT_EQ(name.rfind(name_start, 0), 0u) << at << ": " << name;
        EXPECT_EQ(name.size(), name_start.size() + 8) << at << ": " << name;
        EXPECT_EQ(files, (std::vector<std::string>{name + ".in_place.bin", name + ".streamed.bin"})) << at;
        for (const char *form : {"in_place", "streamed"}) {
            const std::string file = name + "." + form + ".bin";
            const std::string code = dir.read(file);
            EXPECT_EQ(long(code.size()), number_after(text, std::string(form) + " ")) << at << ", " << form;
            if (!objdump) continue;
            const std::string listing = dir.path() + "/" + form + ".txt";
            const std::string command =
                    "objdump -D -b binary -m i386:x86-64 " + dir.path() + "/" + file + " > " + listing;
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            std::ifstream in(listing);
            const std::string disassembled((std::istreambuf_iterator<char>(in)), {});
            std::remove(listing.c_str());
            EXPECT_TRUE(std::regex_search(disassembled, std::regex(R"(\bvpxor\s+[^\n]*%ymm)"))) << at << ", " << form;
            EXPECT_TRUE(std::regex_search(disassembled, std::regex(R"(\bret\b)"))) << at << ", " << form;
            EXPECT_EQ(disassembled.find("(bad)"), std::string::npos) << at << ", " << form;
            EXPECT_EQ(disassembled.find("zmm"), std::string::npos) << at << ", " << form;
        }
        vaskel_plan_free(plan);
    }
    if (!objdump) GTEST_SKIP() << "objdump (binutils) is not installed: the code was not disassembled";
}
