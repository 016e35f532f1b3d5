// What the tools share: the segment pipeline (where segments fall, where
// its device buffers are placed, that every stage sees every segment in order with the buffers of its slot, that
// no slot is read into before it is written, that a failing stage stops the
// run) and the rule of what the encoder can have written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "atomic_outputs.h"
#include "device_placement.h"
#include "encodable.h"
#include "engine_limits.h"
#include "erasure_list.h"
#include "fan_out.h"
#include "segment_pipeline.h"
#include "stale_pieces.h"
#include "checksums.h"
#include "coding_files.h"
#include "vaskel.h"

using namespace vaskel_tool;

namespace {

struct LayoutCase {
    int64_t device_bytes, unit, buffers, budget;
    int64_t segment_bytes, count, last;
};

TEST(SegmentLayout, WholeUnitsWithinTheBudget)
{
    unsetenv(kSegmentBytesVariable);
    const std::vector<LayoutCase> cases = {
        {0, 2048, 18, 1 << 20, 0, 0, 0},               // nothing to stream
        {2048, 2048, 18, 1 << 20, 2048, 1, 2048},      // never more than the devices need
        {40000, 8, 1, 4096, 4096, 10, 40000 - 9 * 4096},
        {100 * 2048, 2048, 10, 40 * 2048, 4 * 2048, 25, 4 * 2048},
        {101 * 2048, 2048, 10, 40 * 2048, 4 * 2048, 26, 2048},
        {10 * 2048, 2048, 100, 2048, 2048, 10, 2048},  // at least one unit, whatever the budget
    };
    for (const LayoutCase &c : cases) {
        SCOPED_TRACE(c.device_bytes);
        const SegmentLayout layout = lay_out_segments(c.device_bytes, c.unit, c.buffers, c.budget);
        EXPECT_EQ(layout.segment_bytes, c.segment_bytes);
        EXPECT_EQ(layout.count(), c.count);
        if (c.count > 0) {
            EXPECT_EQ(layout.length(c.count - 1), c.last);
        }
        int64_t covered = 0;
        for (int64_t s = 0; s < layout.count(); ++s) {
            EXPECT_EQ(layout.offset(s), covered);
            covered += layout.length(s);
        }
        EXPECT_EQ(covered, c.device_bytes);
    }
    // A cap for 32-bit engine calls wins over the budget.
    EXPECT_EQ(lay_out_segments(int64_t(10) << 30, 4096, 1, int64_t(8) << 30, (int64_t(1) << 31) - 1).segment_bytes,
              (int64_t(1) << 31) - 4096);
}

TEST(SegmentLayout, SegmentBytesFromTheEnvironment)
{
    setenv(kSegmentBytesVariable, "5000", 1);
    EXPECT_EQ(lay_out_segments(int64_t(1) << 20, 2048, 6).segment_bytes, 6144);  // rounded up to whole units
    setenv(kSegmentBytesVariable, "junk", 1);
    EXPECT_EQ(lay_out_segments(int64_t(1) << 20, 2048, 6, 60 * 2048).segment_bytes, 10 * 2048);
    unsetenv(kSegmentBytesVariable);
}

struct PlacementCase {
    int devices;
    int64_t bytes, first;
    int coded_together;
    bool staggered;
};

// Devices of one block: on 64-byte boundaries, apart by whole lines; past
// the L1's ways at distinct offsets of their pages (as far as there are line
// offsets for them), else each at the start of pages of its own.
TEST(DevicePlacement, StaggeredPastTheL1WaysOnLineBoundaries)
{
    const PlacementCase cases[] = {
        {1, 1, 0, 0, false},       {6, 7 << 20, 0, 0, false},      {8, 4096, 0, 0, false},
        {9, 4096, 0, 0, true},     {14, 3 << 20, 0, 0, true},      {3, 0, 0, 0, false},
        {4, 8, 10, 14, true},      {2, 4097 * 64, 4, 6, false},    {64, 4096, 0, 0, true},
        {100, 12345, 0, 0, true},  {30, int64_t(1) << 31, 7, 0, true}};
    for (const PlacementCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.devices << " x " << c.bytes << " from " << c.first << " of "
                                          << c.coded_together);
        const vaskel::DevicePlacement p = vaskel::place_devices(c.devices, c.bytes, c.first, c.coded_together);
        std::vector<int64_t> page_offsets;
        for (int n = 0; n < c.devices; ++n) {
            const int64_t at = p.offset(n);
            EXPECT_EQ(at % 64, 0);
            EXPECT_EQ(at % 4096, c.staggered ? vaskel::device_stagger(c.first + n) : 0);
            if (n + 1 < c.devices) { EXPECT_GE(p.offset(n + 1), (at + c.bytes + 63) / 64 * 64); }
            EXPECT_LE(at + c.bytes, p.block_bytes);
            page_offsets.push_back(at % 4096);
        }
        std::sort(page_offsets.begin(), page_offsets.end());
        const int64_t distinct = std::unique(page_offsets.begin(), page_offsets.end()) - page_offsets.begin();
        EXPECT_EQ(distinct, c.staggered ? std::min(c.devices, 64) : 1);
    }
}

// The buffers the tools code in follow the rule, page-locked or not: each
// holds its own bytes (under ASan too), on 64-byte boundaries; the 14
// devices of a slot at distinct offsets of their pages, 6 on pages of their
// own.
TEST(SegmentBuffers, SlotsOfDistinctPlacedDeviceBuffers)
{
    for (bool page_locked : {false, true})
        for (int devices : {14, 6}) {
            SegmentBuffers buffers(3, devices, 10000, page_locked);
            std::vector<char *> seen;
            for (int s = 0; s < 3; ++s) {
                std::vector<uintptr_t> page_offsets;
                for (int i = 0; i < devices; ++i) {
                    char *b = buffers.slot(s)[i];
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
                    page_offsets.push_back(reinterpret_cast<uintptr_t>(b) % 4096);
                    std::memset(b, s * devices + i, 10000);
                    for (char *other : seen) EXPECT_TRUE(b + 10000 <= other || other + 10000 <= b);
                    seen.push_back(b);
                }
                std::sort(page_offsets.begin(), page_offsets.end());
                const auto end = std::unique(page_offsets.begin(), page_offsets.end());
                EXPECT_EQ(size_t(end - page_offsets.begin()), devices > 8 ? size_t(devices) : 1u);
            }
        }
}

// Whether the mapping that holds `p` is advised for huge pages ("hg" in
// its VmFlags); nullopt where /proc/self/smaps does not say.
std::optional<bool> advised_huge(const void *p)
{
    std::FILE *smaps = std::fopen("/proc/self/smaps", "r");
    if (smaps == nullptr) return std::nullopt;
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    bool inside = false;
    std::optional<bool> found;
    char line[1024];
    while (!found && std::fgets(line, sizeof line, smaps)) {
        unsigned long lo, hi;
        if (std::sscanf(line, "%lx-%lx", &lo, &hi) == 2) inside = lo <= at && at < hi;
        else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) found = std::strstr(line, " hg") != nullptr;
    }
    std::fclose(smaps);
    return found;
}

// Every buffer the library and the tools allocate for coding asks for huge
// pages from 2 MiB up, where the kernel has them, and starts on one.
TEST(CodingBuffers, LargeOnesAskForHugePages)
{
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled"))
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    constexpr int64_t bytes = int64_t(6) << 20;
    struct Case {
        const char *what;
        std::function<char *()> allocate;
        std::function<void(char *)> release;
    };
    std::vector<std::unique_ptr<DeviceBlock>> blocks;
    const Case cases[] = {
        {"vaskel_alloc",
         [] {
             void *p = nullptr;
             return vaskel_alloc(&p, bytes) == VASKEL_OK ? static_cast<char *>(p) : nullptr;
         },
         [](char *p) { vaskel_free(p); }},
        {"mallocHost",
         [] {
             void *p = nullptr;
             return mallocHost(&p, unsigned(bytes), 0, false) == 0 ? static_cast<char *>(p) : nullptr;
         },
         [](char *p) { freeHost(p, 0); }},
        {"a segment's DeviceBlock",
         [&] {
             blocks.push_back(std::make_unique<DeviceBlock>(3, bytes / 3, false));
             return blocks.back()->devices()[0];
         },
         [&](char *) { blocks.clear(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char *p = c.allocate();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % uintptr_t(vaskel::kHugePageBytes), 0u);
        std::memset(p, 1, size_t(vaskel::kHugePageBytes));
        EXPECT_EQ(advised_huge(p + vaskel::kHugePageBytes / 2), std::optional<bool>(true));
        c.release(p);
    }
    // Small ones keep their own alignment and pages.
    void *small = nullptr;
    ASSERT_EQ(vaskel_alloc(&small, 100), VASKEL_OK);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 64, 0u);
    vaskel_free(small);
}

// Each stage records what it saw; the reader checks its slot is free.
TEST(RunSegments, EveryStageSeesEverySegmentInOrder)
{
    const SegmentLayout layout = {10 * 4096 + 2048, 4096};
    SegmentBuffers buffers(3, 2, layout.segment_bytes, false);
    std::vector<int64_t> read, coded, written;
    std::atomic<int64_t> written_count{0};
    std::atomic<bool> slot_reused_early{false};
    run_segments(
        layout, buffers,
        [&](const Segment &g) {
            if (g.index >= 3 && written_count.load() < g.index - 2) slot_reused_early = true;
            EXPECT_EQ(g.slot, g.index % 3);
            EXPECT_EQ(g.devices, buffers.slot(g.slot));
            EXPECT_EQ(g.offset, layout.offset(g.index));
            EXPECT_EQ(g.length, layout.length(g.index));
            for (int i = 0; i < 2; ++i) std::memset(g.devices[i], int(g.index), size_t(g.length));
            read.push_back(g.index);
        },
        [&](const Segment &g) {
            // What the reader put there, not yet overwritten by a later read.
            EXPECT_EQ(g.devices[0][g.length - 1], char(g.index));
            std::memset(g.devices[1], int(g.index + 100), size_t(g.length));
            coded.push_back(g.index);
        },
        [&](const Segment &g) {
            EXPECT_EQ(g.devices[0][0], char(g.index));
            EXPECT_EQ(g.devices[1][g.length - 1], char(g.index + 100));
            written.push_back(g.index);
            ++written_count;
        });
    const std::vector<int64_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(read, all);
    EXPECT_EQ(coded, all);
    EXPECT_EQ(written, all);
    EXPECT_FALSE(slot_reused_early);
}

TEST(RunSegments, AFailingStageStopsTheRunAndIsRethrown)
{
    const SegmentLayout layout = {1000 * 64, 64};
    SegmentBuffers buffers(3, 1, 64, false);
    for (int failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(failing);
        std::atomic<int64_t> stages_after_failure{0}, last_written{-1};
        std::atomic<bool> failed{false};
        auto stage = [&](int which) {
            return [&, which](const Segment &g) {
                if (failed) ++stages_after_failure;
                if (which == 2) last_written = g.index;
                if (which == failing && g.index == 7) {
                    failed = true;
                    throw std::runtime_error("stage failed");
                }
            };
        };
        try {
            run_segments(layout, buffers, stage(0), stage(1), stage(2));
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "stage failed");
        }
        // The others stop after the segment they were on: a few, not 1000.
        EXPECT_LE(stages_after_failure.load(), 2 * 3);
        EXPECT_LT(last_written.load(), 7 + (failing == 2 ? 1 : 0));
    }
}

TEST(RunSegments, NoSegmentsNoCalls)
{
    const SegmentLayout layout = {0, 0};
    SegmentBuffers buffers(3, 4, 0, false);
    int calls = 0;
    auto count = [&](const Segment &) { ++calls; };
    run_segments(layout, buffers, count, count, count);
    EXPECT_EQ(calls, 0);
}

}  // namespace

namespace {

// Objects of any size per device are encodable; only the parameters are
// bound, by the CPU engine's rules (no GPU chunk rule), each refusal naming
// the parameter and the most that would pass.
TEST(Encodable, DeviceSizeIsNotBoundBy32Bits)
{
    EXPECT_EQ(why_not_encodable(4, 2, 8, 256, int64_t(3) << 40), std::nullopt);  // 3 TiB per device
    EXPECT_EQ(why_not_encodable(4, 2, 8, 256, 0), std::nullopt);
    // GPU chunks of 2^31 bytes and more, k * chunk of 2.5 GiB, 300 devices.
    for (const std::vector<int64_t> &g : std::vector<std::vector<int64_t>>{
             {4, 2, 8, 65536, 0}, {20, 4, 8, 4096, 0}, {300, 4, 9, 256, 0}, {4, 2, 16, 16384, 0}})
        EXPECT_EQ(why_not_encodable(g[0], g[1], g[2], g[3], g[4]), std::nullopt) << g[0] << " " << g[3];
    const std::vector<std::pair<std::vector<int64_t>, std::string>> refused = {
        {{200, 100, 8, 8, 0}, "do not fit in GF(2^8)"},                  // 300 points
        {{4, 2, 32, int64_t(1) << 26, 0}, "packetsize (67108864) makes stripes (w * packetsize) of 2147483648 "
                                          "bytes; at most 67108856 keeps them below 2^31 with w 32"},
        {{4, 2, 8, int64_t(1) << 31, 0}, "packetsize (2147483648) must stay below 2^31"},
        {{4000, 4000, 13, 8, 0}, "k (4000) makes the bitmatrix (m*w by k*w ints) 10816000000 bytes; at most 794 keeps "
                                 "it below 2^31 with m 4000 and w 13"},
        {{10, 200000, 18, 8, 0}, "m (200000) makes the bitmatrix"},
        {{30000, 2, 1, 8, 0}, "k (30000) makes the survivors' matrix (k*w by k*w ints) 3600000000 bytes to decode; "
                              "at most 23170 keeps it below 2^31 with w 1"},
        {{4, 2, 8, 256, 1000}, "not a whole number of stripes of 2048"},
        {{4, 2, 8, 256, -2048}, "not a whole number of stripes"},
        {{3, 2, 8, 256, int64_t(1) << 62}, "3 + 2 devices of 4611686018427387904 bytes are more bytes than can be "
                                           "counted; size_per_split at most 1844674407370954752"},
    };
    for (const auto &[g, reason] : refused) {
        SCOPED_TRACE(reason);
        const auto why = why_not_encodable(g[0], g[1], g[2], g[3], g[4]);
        ASSERT_TRUE(why.has_value());
        EXPECT_NE(why->find(reason), std::string::npos) << *why;
    }
}

}  // namespace

namespace {

// The largest GPU call is whole chunks that keep an encode's staging of the
// k (or m) devices, or one decode buffer, below 2^31 bytes; and the GPU runs
// a call only where gm takes that share of it.
TEST(EngineLimits, LargestGpuCallAndTheEngineChoice)
{
    using vaskel::Direction;
    const int64_t chunk = vaskel::chunk_bytes(4, 8);  // 128 KiB
    EXPECT_EQ(vaskel::largest_gpu_call(Direction::encode, 3, 2, 4, 8), (int64_t(1) << 31) / (3 * chunk) * chunk);
    EXPECT_EQ(vaskel::largest_gpu_call(Direction::encode, 2, 5, 4, 8), (int64_t(1) << 31) / (5 * chunk) * chunk);
    EXPECT_EQ(vaskel::largest_gpu_call(Direction::decode, 3, 2, 4, 8), ((int64_t(1) << 31) / chunk - 1) * chunk);
    EXPECT_EQ(vaskel::largest_gpu_call(Direction::encode, 20, 4, 8, 4096), 0);  // k * chunk is 2.5 GiB

    const vaskel::CallGeometry big{3, 2, 4, 8, int64_t(5) << 32};  // 20 GiB a device, in many calls
    EXPECT_EQ(vaskel::chosen_gpu_engine(true, Direction::encode, big, 0), vaskel::Engine::gm);
    EXPECT_EQ(vaskel::chosen_gpu_engine(true, Direction::decode, big, 2), vaskel::Engine::gm);
    EXPECT_EQ(vaskel::chosen_gpu_engine(false, Direction::encode, big, 0), std::nullopt);
    EXPECT_EQ(vaskel::chosen_gpu_engine(true, Direction::decode, big, 0), std::nullopt);  // nothing to rebuild
    EXPECT_EQ(vaskel::chosen_gpu_engine(true, Direction::encode, {20, 4, 8, 4096, 1 << 25}, 0), std::nullopt);
    EXPECT_EQ(vaskel::chosen_gpu_engine(true, Direction::encode, {4, 2, 8, 12, 1 << 25}, 0), std::nullopt);
}

// One reading of an erasure list for every decode: repeats count once, order
// is free, an id outside the devices spoils the list.
TEST(EngineLimits, ErasureListsReadOneWay)
{
    struct Case {
        std::vector<int> list;
        int64_t count;
        bool in_range, decodable;
    };
    const Case cases[] = {
        {{-1}, 0, true, true},           {{5, 1, -1}, 2, true, true},      {{1, 1, 1, -1}, 1, true, true},
        {{0, 1, 2, -1}, 3, true, false}, {{6, 1, -1}, 1, false, false},   {{-2, -1}, 0, false, false},
    };
    for (const Case &c : cases) {
        const vaskel::ErasureList list = vaskel::read_erasures(4, 2, c.list.data());
        EXPECT_EQ(list.count, c.count);
        EXPECT_EQ(list.in_range, c.in_range);
        EXPECT_EQ(list.decodable(2), c.decodable);
    }
    EXPECT_EQ(vaskel::read_erasures(4, 2, nullptr).decodable(2), false);
}

// What the tools leave as a hole rather than write: a single byte that is not
// zero, wherever it lies, must be written (else a piece or the decoded file
// silently holds a zero in its place).
TEST(AllZero, OneByteAnywhereIsSeen)
{
    EXPECT_TRUE(all_zero(nullptr, 0));
    for (int64_t size : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 4097}) {
        std::vector<char> bytes(size_t(size), 0);
        EXPECT_TRUE(all_zero(bytes.data(), size)) << size;
        for (int64_t at = 0; at < size; ++at) {
            bytes[size_t(at)] = char(0x80);
            EXPECT_FALSE(all_zero(bytes.data(), size)) << "byte " << at << " of " << size;
            bytes[size_t(at)] = 0;
        }
    }
}

TEST(FanOut, EveryJobOnceAndTheFirstFailureRethrown)
{
    FanOut fan(4);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::atomic<int>> runs(13);
        fan.run(13, [&](int j) { ++runs[size_t(j)]; });
        for (const std::atomic<int> &r : runs) ASSERT_EQ(r.load(), 1);
    }
    std::atomic<int> ran{0};
    EXPECT_THROW(fan.run(8,
                         [&](int j) {
                             ++ran;
                             if (j == 3) throw std::runtime_error("job failed");
                         }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 8);  // the others still ran: their slices are not half done
    fan.run(0, [](int) { FAIL(); });
    FanOut alone(1);  // the caller only
    int sum = 0;
    alone.run(5, [&](int j) { sum += j; });
    EXPECT_EQ(sum, 10);
}

}  // namespace

namespace {

// A scratch directory holding the files of an object of photo.jpg, k 3 m 2,
// as the encoder leaves them, and a file of the user's named like a third
// coding piece.
class StaleSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The argument is the input in the working directory, as the
        // encoder records it.
        if (source.empty()) source = std::filesystem::absolute("photo.jpg").string();
        char pattern[] = "/tmp/vaskel_sweep_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        Metadata meta;
        meta.argument = "photo.jpg";
        meta.size_per_split = 8;
        meta.k = 3;
        meta.m = 2;
        meta.w = 4;
        meta.packetsize = 2;
        meta.data_bytes = 24;
        meta.w_argument = "4";
        meta.data_size = 20;
        metadata = format_metadata(meta);
        struct stat st {};
        st.st_size = 20;
        ChecksumWriter writer(new_identity(st), metadata, kChecksumBlock, source);
        const CodingFiles files(dir, "photo.jpg");
        for (int id = 0; id < 5; ++id) {
            writer.add(id, 0, "12345678", 8);
            write_file(files.device_file(id, 3), "12345678");
        }
        sums = writer.text();
        write_file(files.metadata_file(), metadata);
        write_file(files.checksum_file(), sums);
        write_file(dir + "/photo_m3.jpg", "the user's own");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    static void write_file(const std::string &path, const std::string &bytes)
    {
        FILE *file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr) << path;
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }

    // What a sweep after a re-encode of k 2 m 1 removes.
    std::vector<std::string> sweep()
    {
        const CodingFiles files(dir, "photo.jpg");
        const EarlierObject earlier(files, "photo.jpg");
        return remove_stale_pieces(earlier, {files.device_file(0, 2), files.device_file(1, 2), files.device_file(2, 2)});
    }

    std::string dir, metadata, sums, source;
};

// Only the checksum file, whose lines check themselves, says which names
// were pieces: a metadata file whose m reads 3 (one flipped bit), or one
// that is lost, changes nothing; without an intact checksum file, or with
// one of another input (another recorded source), nothing is removed.
TEST_F(StaleSweep, OnlyAnIntactChecksumFileNamesWhatIsRemoved)
{
    const std::string m3 = std::string(metadata).replace(metadata.find("3 2 4 2"), 7, "3 3 4 2");
    const struct {
        const char *name;
        std::string metadata;  // empty: no metadata file
        bool checksums;        // the checksum file there and intact
        std::vector<std::string> removed;
    } cases[] = {
        {"as written", metadata, true, {"photo_k3.jpg", "photo_m2.jpg"}},
        {"metadata m flipped to 3", m3, true, {"photo_k3.jpg", "photo_m2.jpg"}},
        {"metadata lost", "", true, {"photo_k3.jpg", "photo_m2.jpg"}},
        {"checksum file lost", m3, false, {}},
        {"checksum file lost, metadata as written", metadata, false, {}},
        {"another input's object, of the same name", metadata, true, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        source = std::string(c.name).rfind("another", 0) == 0 ? "/elsewhere/photo.jpg" : "";
        SetUp();
        const CodingFiles files(dir, "photo.jpg");
        std::filesystem::remove(files.metadata_file());
        if (!c.metadata.empty()) write_file(files.metadata_file(), c.metadata);
        if (!c.checksums) std::filesystem::remove(files.checksum_file());
        std::vector<std::string> removed;
        for (const std::string &path : sweep()) removed.push_back(std::filesystem::path(path).filename());
        EXPECT_EQ(removed, c.removed);
        EXPECT_TRUE(std::filesystem::exists(dir + "/photo_m3.jpg"));
    }
}

}  // namespace
