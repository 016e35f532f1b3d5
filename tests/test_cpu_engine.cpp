// The CPU engine against Jerasure: every vector path forced in turn, plans
// shared by threads, and every refusal of the plain calls.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <optional>
#include <set>
#include <thread>

extern "C" {
#include <galois.h>
#include <jerasure.h>
}

#include "device_placement.h"
#include "gpu/device_ops.h"
#include "gpu/plain_gpu_path.h"
#include "support.h"
#include "vaskel.h"
#include "cpu_engine/vector_paths.h"
#include "cpu_engine/plan.h"
#include "cpu_engine/update.h"
#include "workers/worker_pool.h"

using namespace vaskel_test;
namespace engine = vaskel::cpu_engine;

namespace {

// The ways this machine can run a plan: the interpreter on each vector path
// it runs, and the plan's generated code where the machine runs that; each
// test runs under each.
struct Path {
    // Without generated this is the interpreter that a run takes. With generated it is the widest
    // level the machine has, and ForcedPath hands it to limit_isa() all the same.
    engine::Isa isa;
    bool generated;
    bool avx2_code = false;  // generated for AVX2 alone, where AVX-512VL would be used
};

// Gives a path its name in failure messages. avx2_code counts only together with generated; for an
// interpreter path the name is that of its isa.
std::string path_name(const Path &p)
{
    return p.generated ? (p.avx2_code ? "generated_avx2" : "generated") : engine::isa_name(p.isa);
}

// Builds the list afresh from what the machine answers. With AVX-512 and both kinds of generated
// code it has five entries: three interpreters, the widest code and the AVX2 code. With AVX2 alone
// and generated code allowed it has three. Tests call it once in the head of their loop, before
// the first ForcedPath exists.
std::vector<Path> paths()
{
    std::vector<Path> all;
    // limit_isa() answers with the level in force after the request, so asking for the widest
    // tells what this machine runs. The call is also a setting: it lifts a narrower limit, which
    // is why paths() must not be called while a ForcedPath holds one.
    const engine::Isa widest = engine::limit_isa(engine::Isa::avx512);
    // The comparison with widest relies on the enumerators of Isa rising from portable to avx512.
    for (engine::Isa isa : {engine::Isa::portable, engine::Isa::avx2, engine::Isa::avx512})
        if (int(isa) <= int(widest)) all.push_back({isa, false});
    if (engine::generated_code_allowed()) all.push_back({widest, true});
    // Where AVX-512 code is allowed, the entry above runs that code, and the AVX2 code would go
    // untested on such a machine without this second entry. Elsewhere the widest code is the AVX2
    // code already.
    if (engine::avx512_code_allowed()) all.push_back({widest, true, true});
    return all;
}

// Under the generated path every plan of the table is served by its code,
// under the interpreter's by none (unset: no path forced).
std::optional<bool> generated_forced;

// Forces one path for the scope: generated code from every plan's first run,
// or the interpreter alone.
struct ForcedPath {
    // The settings made here belong to the whole process, not to a plan, so the object must exist
    // before the plan under test is made and must outlive its runs. Two of them must not overlap,
    // since the first destructor to run would reset both.
    explicit ForcedPath(const Path &p)
    {
        // The call sets the limit and the comparison checks that it was taken. A machine that
        // cannot run the level would answer with a lower one, and the test would then pass without
        // having touched the path it names.
        EXPECT_EQ(engine::limit_isa(p.isa), p.isa);
        engine::set_tiers(p.generated ? engine::Tiers::generated_first : engine::Tiers::interpreter_only);
        engine::avx2_only_for_tests(p.avx2_code);
        // Tells expect_code_as_forced() what to look for. An interpreter path stores false here,
        // which demands that a plan has no code; only an unset value turns the check off.
        generated_forced = p.generated;
    }
    // Puts back the defaults: the widest level, tiered plans and code of any kind. It also runs
    // when an ASSERT leaves the loop body early, so a failed path does not leak its settings into
    // the tests after it.
    ~ForcedPath()
    {
        engine::avx2_only_for_tests(false);
        engine::limit_isa(engine::Isa::avx512);
        engine::set_tiers(engine::Tiers::tiered);
        generated_forced.reset();
    }
};

// A device holds w * packetsize * stripes bytes: {10, 4, 8, 256, 3} gives stripes of 2048 bytes
// and devices of 6144. The tests derive their sizes from this product because a size that is no
// whole number of stripes is refused.
struct Geometry {
    int k, m, w, packetsize, stripes;
};

// Serves as the name of a parameterized test, so it must be unique in the table and hold only
// letters, digits and underscores: {10, 4, 8, 256, 3} becomes k10_m4_w8_ps256_stripes3. Two equal
// rows in the table would clash here.
std::string name_of(const Geometry &g)
{
    return "k" + std::to_string(g.k) + "_m" + std::to_string(g.m) + "_w" + std::to_string(g.w) + "_ps" +
           std::to_string(g.packetsize) + "_stripes" + std::to_string(g.stripes);
}

// w 1 to 32, k + m up to 2^w, packetsize 8 and odd multiples of 8, one
// stripe and many (packets under 256 bytes run 8 stripes an op, the rest
// one by one).
const Geometry kGeometries[] = {
    {1, 1, 1, 8, 1},    {1, 1, 1, 40, 33},  {2, 1, 3, 8, 1},     {5, 3, 3, 24, 17},   {4, 4, 3, 8, 9},
    {7, 5, 7, 56, 5},   {10, 4, 8, 256, 3}, {10, 4, 8, 264, 7},  {6, 3, 8, 8, 129},   {3, 2, 16, 8, 2},
    {10, 4, 16, 40, 3}, {3, 2, 32, 8, 1},   {6, 3, 32, 24, 2},   {12, 4, 4, 8, 5},   {4, 2, 8, 64, 19},   {3, 2, 32, 32, 9}};

// To be called after a run, since a decode plan may have no code before its first one. Without a
// forced path it checks nothing, because then the tiers decide when code appears.
void expect_code_as_forced(const engine::Plan &plan)
{
    if (!generated_forced) return;
    // Compares two truths: that the plan holds code, and that code was forced and may be used. It
    // therefore fails both when a forced plan fell back to the interpreter, whose bytes would be
    // right too, and when an interpreter path was served by code.
    EXPECT_EQ(plan.code.load() != nullptr, *generated_forced && engine::generated_code_allowed())
        << "k " << plan.k << " w " << plan.w << " packetsize " << plan.packetsize;
}

// Makes a new plan for each call instead of taking one from the cache, so that a plan made under
// one forced path cannot serve another. A refusal to make the plan is returned as it is, before
// the devices are touched.
int run_encode(const Geometry &g, const std::vector<int> &bitmatrix, char **data, char **coding, int64_t size)
{
    engine::PlanPtr plan;
    int status = engine::make_encode_plan(&plan, g.k, g.m, g.w, bitmatrix.data(), g.packetsize);
    if (status != VASKEL_OK) return status;
    status = engine::run_plan(*plan, data, coding, size);
    expect_code_as_forced(*plan);
    return status;
}

// An empty fixture that carries the Geometry parameter. Its instantiated tests are registered
// under a prefix, Geometries/EngineEncode, so the plain TEST further down can use the same suite
// name without clashing over the fixture class.
class EngineEncode : public ::testing::TestWithParam<Geometry> {};

// Computes Jerasure's coding once for a bitmatrix and then holds every path against that one
// result, so a difference between two paths shows as well as a difference from Jerasure.
TEST_P(EngineEncode, GivesJerasuresCodingOnEveryPath)
{
    const Geometry g = GetParam();
    // The seed comes from the geometry, which makes a failure repeat with the same bytes when the
    // test is run alone.
    std::mt19937 rng(g.k * 131 + g.w);
    const int size = g.w * g.packetsize * g.stripes;
    // The random bitmatrix need not belong to a code that can be decoded; encoding is plain XOR of
    // the packets its set bits select, so Jerasure remains a valid reference. It brings rows of a
    // shape that the Cauchy construction does not give.
    for (bool cauchy : {true, false}) {
        std::vector<int> bitmatrix = cauchy ? cauchy_bitmatrix(g.k, g.m, g.w) : random_bitmatrix(g.k, g.m, g.w, rng, true);
        Devices data = random_devices(g.k, size, rng);
        Devices expected = jerasure_encode(g.k, g.m, g.w, bitmatrix, data, size, g.packetsize);
        for (const Path &path : paths()) {
            ForcedPath forced(path);
            // The coding buffers start with random bytes, not zeros. An encode that XORed into
            // them without first overwriting them would look right on zeroed memory and fails
            // here.
            GuardedDevices in(data, size), out(random_devices(g.m, size, rng), size);
            ASSERT_EQ(run_encode(g, bitmatrix, in.pointers(), out.pointers(), size), VASKEL_OK);
            EXPECT_EQ(out.contents(), expected) << path_name(path) << (cauchy ? " cauchy" : " random");
            // The sources must come back unchanged, and the guards show writes just outside a
            // device, which the comparison of contents cannot see.
            EXPECT_EQ(in.contents(), data);
            EXPECT_TRUE(in.guards_intact() && out.guards_intact());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, EngineEncode, ::testing::ValuesIn(kGeometries),
                         [](const auto &info) { return name_of(info.param); });

// A coding row without a set bit is a packet of zeros, whatever the buffer
// held: the first, one in the middle and the last row of the coding devices.
TEST(EngineEncode, RowsWithoutSetBitsGiveZerosOnEveryPath)
{
    // Packets below 256 bytes over 8 stripes or more take the batched interpreter.
    for (const Geometry &g :
         {Geometry{10, 4, 8, 256, 3}, Geometry{4, 2, 8, 264, 2}, Geometry{3, 2, 4, 8, 5}, Geometry{3, 2, 4, 8, 17}}) {
        // The four geometries reach different loops: packets of 256 and 264 bytes go stripe by
        // stripe, five stripes of 8-byte packets are too few for a batch, and 17 make two batches
        // of 8 with one stripe left over.
        std::mt19937 rng(g.k * 17 + g.packetsize);
        const int size = g.w * g.packetsize * g.stripes;
        std::vector<int> bitmatrix = cauchy_bitmatrix(g.k, g.m, g.w);
        // Ints in one row of the bitmatrix. A row describes one coding packet: for k 10 m 4 w 8 a
        // row has 80 ints, and there are 32 rows, 8 for each coding device.
        const int kw = g.k * g.w;
        // For m 4 w 8 these are rows 0, 12 and 31: the first packet of coding device 0, packet 4
        // of device 1 and the last packet of device 3. For m 2 w 4 they are rows 0, 6 and 7, so
        // two of them are neighbours.
        for (int row : {0, g.w + g.w / 2, g.m * g.w - 1})
            std::fill(bitmatrix.begin() + ptrdiff_t(row) * kw, bitmatrix.begin() + ptrdiff_t(row + 1) * kw, 0);
        Devices data = random_devices(g.k, size, rng);
        const Devices expected = jerasure_encode(g.k, g.m, g.w, bitmatrix, data, size, g.packetsize);
        for (const Path &path : paths()) {
            ForcedPath forced(path);
            // Random coding buffers are essential here: a row without sources that was skipped
            // altogether would leave its old bytes, and on zeroed memory nobody would notice.
            GuardedDevices in(data, size), out(random_devices(g.m, size, rng), size);
            ASSERT_EQ(run_encode(g, bitmatrix, in.pointers(), out.pointers(), size), VASKEL_OK);
            EXPECT_EQ(out.contents(), expected) << name_of(g) << " " << path_name(path);
            EXPECT_TRUE(in.guards_intact() && out.guards_intact());
        }
    }
}

// Decodes `lost` (without the -1) from guarded copies of the encoded devices,
// the lost ones overwritten, and expects the originals back.
void expect_rebuilt(const Geometry &g, const std::vector<int> &bitmatrix, const Devices &original,
                    std::vector<int> lost, std::mt19937 &rng)
{
    // `lost` is a copy because the terminator is added to it below, and the generator is shared
    // with the caller so that successive calls use different garbage. An ASSERT that fails in this
    // helper ends the helper alone; the calling test goes on with its next pattern.
    const int size = g.w * g.packetsize * g.stripes;
    Devices given = original;
    for (int id : lost) given[size_t(id)] = random_bytes(size_t(size), rng);
    GuardedDevices devices(given, size);
    // The -1 ends the list for the library. It goes in after the loop above, which uses the
    // entries as device indices and would otherwise index with it.
    lost.push_back(-1);
    engine::PlanPtr plan;
    ASSERT_EQ(engine::make_decode_plan(&plan, g.k, g.m, g.w, bitmatrix.data(), lost.data(), g.packetsize),
              VASKEL_OK);
    // The same devices are sources and outputs: survivors are read from, and lost devices written
    // to, the two pointer lists. Comparing the full contents afterwards thus checks the rebuilt
    // devices and also that no survivor was changed.
    ASSERT_EQ(engine::run_plan(*plan, devices.pointers(), devices.pointers() + g.k, size), VASKEL_OK);
    // With nothing lost the plan has no outputs and nothing to run, so the presence of code is not
    // asked for.
    if (!plan->output_devices.empty()) expect_code_as_forced(*plan);
    EXPECT_EQ(devices.contents(), original) << name_of(g) << " lost " << ::testing::PrintToString(lost);
    EXPECT_TRUE(devices.guards_intact());
}

// Encodes once and reuses the original for every pattern and path; expect_rebuilt() damages a
// copy. Seven devices have 128 subsets, of which the 64 with at most three members (1 + 7 + 21 +
// 35) are decoded, the empty one included.
TEST(EngineDecode, EveryPatternOfASmallGeometryOnEveryPath)
{
    const Geometry g{4, 3, 4, 24, 11};
    std::mt19937 rng(7);
    std::vector<int> bitmatrix = cauchy_bitmatrix(g.k, g.m, g.w);
    const int size = g.w * g.packetsize * g.stripes;
    const Devices original = encoded_devices(g.k, g.m, g.w, bitmatrix, size, g.packetsize, rng);
    for (const Path &path : paths()) {
        ForcedPath forced(path);
        // Bit id of `set` stands for device id. Set 0b0100010 holds devices 1 and 5, and the loop
        // below turns it into {5, 1}, then {5, 1, 5}.
        for (unsigned set = 0; set < (1u << (g.k + g.m)); ++set) {
            std::vector<int> lost;
            for (int id = g.k + g.m - 1; id >= 0; --id)  // descending, and one id twice
                if (set & (1u << id)) lost.push_back(id);
            // Must come before the repeated id is added: a list of three distinct devices has four
            // entries after that and can still be rebuilt with m 3. It is the number of distinct
            // devices that m limits.
            if (lost.size() > size_t(g.m)) continue;
            if (!lost.empty()) lost.push_back(lost.front());
            expect_rebuilt(g, bitmatrix, original, lost, rng);
        }
    }
}

class EngineDecodes : public ::testing::TestWithParam<Geometry> {};

// Three random patterns for each path and geometry, since the larger tables have too many subsets
// to try them all. The ids come in random order and without repeats.
TEST_P(EngineDecodes, RandomPatternsOnEveryPath)
{
    const Geometry g = GetParam();
    std::mt19937 rng(11 + g.k * 7 + g.w);
    std::vector<int> bitmatrix = cauchy_bitmatrix(g.k, g.m, g.w);
    const int size = g.w * g.packetsize * g.stripes;
    const Devices original = encoded_devices(g.k, g.m, g.w, bitmatrix, size, g.packetsize, rng);
    for (const Path &path : paths()) {
        ForcedPath forced(path);
        for (int trial = 0; trial < 3; ++trial) {
            std::vector<int> ids(size_t(g.k + g.m));
            for (int i = 0; i < g.k + g.m; ++i) ids[size_t(i)] = i;
            std::shuffle(ids.begin(), ids.end(), rng);
            // rng() % m gives 0 to m - 1, so between 1 and m ids stay. With m 1 that is one device
            // every time.
            ids.resize(size_t(1 + int(rng() % unsigned(g.m))));
            expect_rebuilt(g, bitmatrix, original, ids, rng);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, EngineDecodes, ::testing::ValuesIn(kGeometries),
                         [](const auto &info) { return name_of(info.param); });

// Jerasure's decoder itself on survivors that disagree with the data: the
// engine must read the same survivors Jerasure reads.
TEST(EngineDecode, ReadsTheSurvivorsJerasureReads)
{
    // Five data and three coding devices: ids 5 to 7 are coding. The patterns below lose one of
    // each kind, two data with the first coding device, one data device alone, and two coding
    // devices alone.
    const Geometry g{5, 3, 8, 16, 4};
    std::mt19937 rng(5);
    std::vector<int> bitmatrix = cauchy_bitmatrix(g.k, g.m, g.w);
    const int size = g.w * g.packetsize * g.stripes;
    for (std::vector<int> lost : {std::vector<int>{0, 6}, {1, 3, 5}, {2}, {5, 7}}) {
        Devices devices = random_devices(g.k + g.m, size, rng);  // not a code word
        Devices expected = devices;
        // These pointers lead into `expected`, so Jerasure decodes it in place. `devices` keeps
        // the undecoded bytes, which the engine then gets in its guarded copy.
        std::vector<char *> p = pointers(expected);
        lost.push_back(-1);
        // The 0 after the bitmatrix is Jerasure's row_k_ones argument: it makes no assumption that
        // the first coding device is the plain XOR of the data. Jerasure returns 0 on success.
        ASSERT_EQ(jerasure_bitmatrix_decode(g.k, g.m, g.w, bitmatrix.data(), 0, lost.data(), p.data(),
                                            p.data() + g.k, size, g.packetsize),
                  0);
        GuardedDevices ours(devices, size);
        ASSERT_EQ(vaskel_cpu_decode(g.k, g.m, g.w, bitmatrix.data(), lost.data(), ours.pointers(),
                                    ours.pointers() + g.k, size, g.packetsize),
                  VASKEL_OK);
        EXPECT_EQ(ours.contents(), expected);
    }
}

// A vector path is chosen only when it codes the portable path's bytes; a
// path that gets one byte wrong is caught, whichever of its two interpreters it is.
void portable_ops_off_by_one(const engine::Op *ops, size_t count, const int32_t *operands, char *const *rows,
                             size_t len, size_t streamed_from)
{
    // The correct bytes come first and one bit is flipped afterwards; in the other order the run
    // would overwrite the damage.
    engine::run_ops_portable(ops, count, operands, rows, len, streamed_from);
    // The last byte of the last op's destination: a check that compared only the start of a row,
    // or left out the tail after the last full vector, would miss it. The function needs at least
    // one op and a length above 0.
    rows[ops[count - 1].dst][len - 1] ^= 1;
}

void portable_batch_off_by_one(const engine::Op *ops, size_t count, const int32_t *operands, char *const *rows,
                               size_t len, size_t stride)
{
    engine::run_batch_portable(ops, count, operands, rows, len, stride);
    // Row dst starts in stripe 0 of the batch, and its packet in stripe s lies s * stride further
    // on, so this is the first byte of that packet in the batch's last stripe. With batches of 8
    // stripes the offset is 7 * stride. A check that looked at the first stripe alone would pass
    // it.
    rows[ops[0].dst][stride * (engine::kBatchStripes - 1)] ^= 1;
}

// The real interpreters must agree with the portable ones first; otherwise a check that rejects
// everything would pass the two negative cases.
TEST(EnginePaths, OnlyPathsThatAgreeWithThePortableOneAreChosen)
{
    for (const Path &path : paths())
        EXPECT_TRUE(engine::same_bytes_as_portable(engine::interpreter(path.isa), engine::batch_interpreter(path.isa)))
            << engine::isa_name(path.isa);
    // Each of the two calls pairs one damaged function with a correct partner, so the check has to
    // test both of its arguments to reject both.
    EXPECT_FALSE(engine::same_bytes_as_portable(portable_ops_off_by_one, engine::run_batch_portable));
    EXPECT_FALSE(engine::same_bytes_as_portable(engine::run_ops_portable, portable_batch_off_by_one));
}

// Runs split over threads, unevenly: 16411 stripes over 3 threads.
TEST(EngineThreads, UnevenSplitGivesJerasuresBytes)
{
    // 16411 is 3 * 5470 + 1 and 8 * 2051 + 3, so the stripes divide evenly neither among three
    // threads nor into batches of 8. A split that lost or repeated the remainder would leave wrong
    // bytes near a boundary or at the end.
    const Geometry g{4, 2, 8, 8, 16411};
    std::mt19937 rng(3);
    std::vector<int> bitmatrix = cauchy_bitmatrix(g.k, g.m, g.w);
    const int size = g.w * g.packetsize * g.stripes;
    Devices data = random_devices(g.k, size, rng);
    Devices expected = jerasure_encode(g.k, g.m, g.w, bitmatrix, data, size, g.packetsize);
    // The second round runs with the setting 0, which is also the one restored at the end. Fresh
    // random coding buffers in each round keep the first round's right answer from hiding a second
    // one that wrote too little.
    for (int threads : {3, 0}) {
        ASSERT_EQ(engine::set_threads(threads), VASKEL_OK);
        Devices coding = random_devices(g.m, size, rng);
        std::vector<char *> d = pointers(data), c = pointers(coding);
        ASSERT_EQ(run_encode(g, bitmatrix, d.data(), c.data(), size), VASKEL_OK);
        EXPECT_EQ(coding, expected) << threads << " threads";
    }
    // The count is a setting of the process, so it has to be put back for the tests that follow.
    ASSERT_EQ(engine::set_threads(0), VASKEL_OK);
}

// A run's own thread count rules over the process-wide one, both ways, and 1
// keeps the run off the pool: a host coding on its own threads gets none of
// ours.
TEST(EngineThreads, PerRunCountOverridesTheProcessSetting)
{
    // A device is 8 * 2048 * 64 bytes, or 1 MiB. The run has to be big enough to be worth
    // splitting, or the cases that expect the pool would find it untouched.
    const int k = 4, m = 2, w = 8, packetsize = 2048, size = w * packetsize * 64;  // 4 MiB of sources
    std::mt19937 rng(5);
    std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    Devices data = random_devices(k, size, rng);
    const Devices expected = jerasure_encode(k, m, w, bitmatrix, data, size, packetsize);
    vaskel_plan *plan = nullptr;
    ASSERT_EQ(vaskel_plan_encode(&plan, k, m, w, bitmatrix.data(), packetsize), VASKEL_OK);
    vaskel::WorkerPool &pool = vaskel::WorkerPool::instance();
    cpu_set_t allowed;
    // On a single core the run may stay off the pool whatever count is asked for, so the pool is
    // looked at only when the process may use two cores or more. The coded bytes are checked in
    // either case.
    const bool several_cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 1;
    struct Case {
        int process, run;
        // Whether the run is expected to go through the worker pool, seen as a change of the
        // pool's own count of runs.
        bool pooled;
    };
    // A run's count of 1 beats 0 and 3 for the process; a count of 3 beats 1 and 0. In {1, 0} the
    // run's 0 leaves the decision to the process, whose 1 keeps it off the pool.
    for (const Case c : {Case{0, 1, false}, Case{3, 1, false}, Case{1, 3, true}, Case{1, 0, false}, Case{0, 3, true}}) {
        ASSERT_EQ(vaskel_set_threads(c.process), VASKEL_OK);
        Devices coding = random_devices(m, size, rng);
        std::vector<char *> d = pointers(data), p = pointers(coding);
        // Taken right before the run, because earlier cases and tests have already raised the
        // count. Only the difference says something about this run.
        const size_t before = pool.runs();
        ASSERT_EQ(vaskel_plan_run_threads(plan, d.data(), p.data(), size, c.run), VASKEL_OK);
        EXPECT_EQ(coding, expected) << c.process << " for the process, " << c.run << " for the run";
        if (several_cores) {
            EXPECT_EQ(pool.runs() != before, c.pooled) << c.process << " for the process, " << c.run << " for the run";
        }
    }
    ASSERT_EQ(vaskel_set_threads(0), VASKEL_OK);
    vaskel_plan_free(plan);
}

// One plan, and the plan cache, used by several caller threads at once.
TEST(EngineThreads, PlansRunFromSeveralThreadsAtOnce)
{
    // Six data and three coding devices of 10240 bytes. Eight threads work at once: the four odd
    // ones run the shared encode plan, the four even ones decode through the one-call form.
    const int k = 6, m = 3, w = 8, packetsize = 32, size = w * packetsize * 40;
    std::mt19937 rng(9);
    std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    const Devices original = encoded_devices(k, m, w, bitmatrix, size, packetsize, rng);
    vaskel_plan *plan = nullptr;
    ASSERT_EQ(vaskel_plan_encode(&plan, k, m, w, bitmatrix.data(), packetsize), VASKEL_OK);
    // One slot for each thread, sized before the threads start so that no slot moves. A thread
    // writes its own slot and no other, which is why no lock is needed.
    std::vector<Devices> results(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
        // The lambda has its own copy of the devices and shares only what it reads: the original,
        // the bitmatrix and the plan. `t` is captured by value because the loop changes it while
        // the thread runs.
        threads.emplace_back([&, t] {
            Devices devices = original;
            for (int i = 0; i < m; ++i) std::fill(devices[size_t(k + i)].begin(), devices[size_t(k + i)].end(), 0);
            std::vector<char *> p = pointers(devices);
            int status = t % 2 ? vaskel_plan_run(plan, p.data(), p.data() + k, size) : VASKEL_OK;
            // The others decode patterns of their own through the cache.
            int lost[] = {int(t % size_t(k)), k + int(t % size_t(m)), -1};
            // Threads 0, 2, 4 and 6 lose {0, 6}, {2, 8}, {4, 7} and {0, 6}. Threads 0 and 6 thus
            // ask for the same pattern, possibly at the same moment, while the others ask for
            // patterns of their own.
            if (t % 2 == 0) {
                std::fill(devices[size_t(lost[0])].begin(), devices[size_t(lost[0])].end(), 0);
                std::copy(original[size_t(k)].begin(), original[size_t(k)].end(), devices[size_t(k)].begin());
                // The coding devices were zeroed for the encoding threads, but a decode needs them
                // as survivors, so they are restored before the one to be lost is cleared. `p`
                // points into these buffers, so a device must keep its size here.
                for (int i = 0; i < m; ++i) devices[size_t(k + i)] = original[size_t(k + i)];
                std::fill(devices[size_t(lost[1])].begin(), devices[size_t(lost[1])].end(), 0);
                status = vaskel_cpu_decode(k, m, w, bitmatrix.data(), lost, p.data(), p.data() + k, size, packetsize);
            }
            // A failed call leaves the slot empty, and the comparison after the join then fails.
            // The threads themselves assert nothing.
            if (status == VASKEL_OK) results[t] = devices;
        });
    }
    // The joins come before the plan is freed and before the results are read; a thread might
    // still be running the plan otherwise.
    for (auto &t : threads) t.join();
    vaskel_plan_free(plan);
    for (const Devices &r : results) EXPECT_EQ(r, original);
}

// The matrix the tools always had: Jerasure's, from Jerasure's field.
TEST(CauchyBitmatrix, IsJerasuresForEveryW)
{
    // Rebuilds the matrix with Jerasure's own field arithmetic and compares it bit by bit, so a
    // difference in the field or in the order of rows and columns shows.
    for (int w = 1; w <= 32; ++w) {
        for (auto [k, m] : {std::pair{1, 1}, {2, 1}, {2, 2}, {3, 2}, {10, 4}}) {
            // Skips sizes that need more than the field's 2^w elements: with w 2, {2, 2} just fits
            // and {3, 2} does not. The test on w comes first because 1 << w does not fit an int
            // from 31 on, where these small geometries fit anyhow.
            if (w < 31 && k + m > (1 << w)) continue;
            std::vector<int> matrix(size_t(k) * m);
            // Element (i, j) is 1 / (i xor (m + j)). Since i is below m and m + j is not, the two
            // differ and the divisor is not 0.
            for (int i = 0; i < m; ++i)
                for (int j = 0; j < k; ++j) matrix[size_t(i) * k + j] = galois_single_divide(1, i ^ (m + j), w);
            int *bits = jerasure_matrix_to_bitmatrix(k, m, w, matrix.data());
            std::vector<int> expected(bits, bits + size_t(k) * m * w * w);
            // Jerasure allocates the bitmatrix with malloc() and leaves it to the caller, hence
            // free() after the copy.
            free(bits);
            // 7 is neither of the two values a bitmatrix holds, so an entry that the call leaves
            // unwritten cannot pass for a right one.
            std::vector<int> ours(expected.size(), 7);
            ASSERT_EQ(vaskel_cauchy_bitmatrix(k, m, w, ours.data()), VASKEL_OK);
            EXPECT_EQ(ours, expected) << "k " << k << " m " << m << " w " << w;
        }
    }
}

// The byte offsets past 2^31: one data device of zeros but for its last
// stripes, copied to the coding device (k 1, w 1, bitmatrix [1]).
TEST(EngineSizes, DevicesBeyond2GiB)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "4 GiB under ThreadSanitizer's shadow is too much for CI";
#endif
    // One page more than 2^31 bytes, and still a whole number of 8-byte stripes. An offset or size
    // held in 32 signed bits overflows before the end of such a device.
    const int64_t size = (int64_t(1) << 31) + 4096;
    auto map = [](int64_t bytes) {
        // Anonymous mappings start as zeros, which supplies the zero part of the data without
        // writing it. MAP_NORESERVE asks for no swap to be set aside for the two mappings.
        void *p = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<char *>(p);
    };
    char *data = map(size), *coding = map(size);
    ASSERT_TRUE(data != nullptr && coding != nullptr);
    // The pattern covers the last 8192 bytes, from 2^31 - 4096 to 2^31 + 4096, so it lies on both
    // sides of the offset where 32 signed bits end.
    for (int i = 0; i < 8192; ++i) data[size - 8192 + i] = char(i * 7 + 1);
    int bitmatrix[1] = {1};
    // With a single device on each side, the address of the pointer variable serves as the array
    // of one pointer that the call expects.
    ASSERT_EQ(vaskel_cpu_encode(1, 1, 1, bitmatrix, &data, &coding, size, 8), VASKEL_OK);
    EXPECT_EQ(std::memcmp(coding + size - 8192, data + size - 8192, 8192), 0);
    // The byte just before the pattern must still be zero: together with the comparison above it
    // shows that the pattern arrived at its own place and was not shifted towards the start.
    EXPECT_EQ(coding[size - 8193], 0);
    munmap(data, size_t(size));
    munmap(coding, size_t(size));
}

// ---- Generated code ------------------------------------------------------

// Where devices lie: slices of one buffer (consecutive, at any 8-byte
// offset), or each at the start of pages of its own.
enum class Placement { slices, slices_shifted, pages };

// Owns one block that holds all the devices; pointers_ lead into it and are valid as long as the
// object lives. Unlike guarded devices, the layout is the point here: the distances between
// devices decide which form of the generated code serves them.
class PlacedDevices {
public:
    PlacedDevices(const Devices &devices, int size, Placement placement) : size_(size_t(size))
    {
        const size_t count = devices.size();
        if (placement == Placement::pages) {
            // The size rounded up to whole pages, plus one page: 6144 bytes give 8192 + 4096 =
            // 12288. Being a multiple of 4096, the stride puts every device at the same page
            // offset and meets aligned_alloc's demand for a multiple of the alignment.
            const size_t stride = (size_ + 4095) / 4096 * 4096 + 4096;
            block_ = static_cast<char *>(std::aligned_alloc(4096, stride * count));  // a whole number of pages
            for (size_t d = 0; d < count; ++d) pointers_.push_back(block_ + d * stride);
        } else {
            // Shifted: each device 8 to 56 bytes past a 64-byte boundary, in turn.
            const bool shifted = placement == Placement::slices_shifted;
            // The 64 extra bytes make room for the largest shift, 56, so that a shifted device
            // cannot reach into the next one. Unshifted slices follow each other without a gap.
            const size_t stride = shifted ? size_ + 64 : size_;
            // Rounds the total up to a multiple of 64 and adds one more 64: 14 shifted devices of
            // 6144 bytes need 14 * 6208 = 86912, and 86976 are allocated.
            block_ = static_cast<char *>(std::aligned_alloc(64, (stride * count + 127) / 64 * 64));
            // The shift runs through 8, 16, up to 56 and starts again: device 0 gets 8, device 6
            // gets 56 and device 7 gets 8. The stride is a multiple of 64 for the sizes used here,
            // so the shift is also the distance from a 64-byte boundary.
            for (size_t d = 0; d < count; ++d) pointers_.push_back(block_ + d * stride + (shifted ? 8 * (d % 7 + 1) : 0));
        }
        // The devices' initial bytes are copied in; contents() later copies them back out for the
        // comparison.
        for (size_t d = 0; d < count; ++d) std::memcpy(pointers_[d], devices[d].data(), size_);
    }
    ~PlacedDevices() { std::free(block_); }
    char **pointers() { return pointers_.data(); }
    Devices contents() const
    {
        Devices out;
        for (char *p : pointers_) out.emplace_back(p, p + size_);
        return out;
    }

private:
    size_t size_;
    char *block_ = nullptr;
    std::vector<char *> pointers_;
};

struct PlacedCase {
    Placement placement;
    int packetsize;
};

std::string placed_name(const PlacedCase &c)
{
    // Indexed by the enumerator's value, so the order must be that of Placement. A new placement
    // needs its name at the same position.
    const char *names[] = {"slices", "shifted_slices", "pages"};
    return std::string(names[int(c.placement)]) + "_ps" + std::to_string(c.packetsize);
}

class GeneratedPlacement : public ::testing::TestWithParam<PlacedCase> {};

// k 10 m 4 encoded, and decoded for 2 data + 2 coding and for 1 data device,
// by generated code on devices however they lie.
TEST_P(GeneratedPlacement, GivesJerasuresBytes)
{
    // Forcing generated code where there is none would only run the interpreter, and the checks
    // for code below would fail, so the test is skipped.
    if (!engine::generated_code_allowed()) GTEST_SKIP() << "no generated code on this machine";
    const PlacedCase c = GetParam();
    const int k = 10, m = 4, w = 8, size = w * c.packetsize * 3;
    std::mt19937 rng(c.packetsize);
    std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    const Devices original = encoded_devices(k, m, w, bitmatrix, size, c.packetsize, rng);
    // Makes the plans below use their code from the first run. It stays in force for the rest of
    // the test, the decodes included.
    ForcedPath forced({engine::limit_isa(engine::Isa::avx512), true});

    Devices blank = original;
    // The coding devices start as garbage, so the comparison with the original shows that the
    // encode wrote all of them.
    for (int i = k; i < k + m; ++i) blank[size_t(i)] = random_bytes(size_t(size), rng);
    PlacedDevices encoded(blank, size, c.placement);
    ASSERT_EQ(vaskel_cpu_encode(k, m, w, bitmatrix.data(), encoded.pointers(), encoded.pointers() + k, size,
                                c.packetsize),
              VASKEL_OK);
    EXPECT_TRUE(encoded.contents() == original);
    // Devices at one page offset take the form of one pass over all rows
    // where their packets are 1 KiB or more.
    engine::PlanPtr encode;
    ASSERT_EQ(engine::cached_encode_plan(&encode, k, m, w, bitmatrix.data(), c.packetsize), VASKEL_OK);
    ASSERT_NE(encode->code.load(), nullptr);
    // form_for() decides from the addresses, the number of sources, the number of devices and
    // whether the outputs are to be streamed, here not. Of the six cases, pages with 1024-byte
    // packets is the one that must be crowded; pages with 256-byte packets must not.
    EXPECT_EQ(encode->code.load()->form_for(encoded.pointers(), k, k + m, false) ==
                  engine::GeneratedCode::Form::crowded,
              c.placement == Placement::pages && c.packetsize >= 1024);

    for (std::vector<int> lost : {std::vector<int>{0, 1, 10, 11}, {3}}) {
        Devices damaged = original;
        // Runs before the -1 is added to the list, because the loop uses the ids as indices.
        for (int id : lost) damaged[size_t(id)] = random_bytes(size_t(size), rng);
        PlacedDevices devices(damaged, size, c.placement);
        lost.push_back(-1);
        engine::PlanPtr plan;
        ASSERT_EQ(engine::make_decode_plan(&plan, k, m, w, bitmatrix.data(), lost.data(), c.packetsize), VASKEL_OK);
        ASSERT_EQ(engine::run_plan(*plan, devices.pointers(), devices.pointers() + k, size), VASKEL_OK);
        // Makes sure that code was there: a decode that quietly fell back to the interpreter would
        // give the same bytes.
        EXPECT_NE(plan->code.load(), nullptr);
        EXPECT_TRUE(devices.contents() == original) << ::testing::PrintToString(lost);
    }
}

// Packets of 264 and 2056 bytes are 8 more than a multiple of 64, so they end with less than a
// full vector, and the shifted placement keeps their starts off the 64-byte boundaries as well.
INSTANTIATE_TEST_SUITE_P(Placements, GeneratedPlacement,
                         ::testing::Values(PlacedCase{Placement::slices, 256}, PlacedCase{Placement::slices_shifted, 256},
                                           PlacedCase{Placement::pages, 256}, PlacedCase{Placement::slices_shifted, 264},
                                           PlacedCase{Placement::pages, 1024}, PlacedCase{Placement::slices_shifted, 2056}),
                         [](const auto &info) { return placed_name(info.param); });

// More devices at one page offset than the L1 has ways, as slices of one
// buffer, whose w packets fall in 2 or fewer L1 set groups a step, are left
// to the interpreter unless the crowded form serves them (2 groups) or
// generated code is forced; the AVX-512VL code takes them all.
TEST(GeneratedPlacement, InterpreterWhereItIsFaster)
{
    if (!engine::generated_code_allowed()) GTEST_SKIP() << "no generated code on this machine";
    using Form = engine::GeneratedCode::Form;
    struct Case {
        int k, m, w, packetsize;
        // Packets fall into one set group when their offsets agree modulo 4096. Eight of 2048
        // bytes make 2 groups, of 4096 bytes 1, and of 1024 or 3072 bytes 4. So {10, 4, 8, 2048}
        // is crowded, {10, 4, 8, 4096} goes to the interpreter, {10, 2, 8, 1024} runs in place,
        // and {4, 2, 8, 2048} also runs in place because six devices do not exceed the ways.
        Form form, forced;  // the form chosen, and the one when generated code is forced
    } cases[] = {
        {10, 4, 8, 2048, Form::crowded, Form::crowded},      {10, 2, 8, 2048, Form::interpreter, Form::in_place},
        {10, 4, 8, 4096, Form::interpreter, Form::crowded},  {10, 4, 4, 4096, Form::interpreter, Form::in_place},
        {10, 1, 8, 2048, Form::interpreter, Form::in_place}, {4, 2, 8, 2048, Form::in_place, Form::in_place},
        {10, 4, 8, 1024, Form::crowded, Form::crowded},      {10, 4, 8, 3072, Form::crowded, Form::crowded},
        {10, 2, 8, 1024, Form::in_place, Form::in_place},    {10, 2, 4, 2048, Form::interpreter, Form::in_place},
    };
    for (bool avx2 : {true, false}) {
    // Without AVX-512VL the widest code is the AVX2 code, which the first round has covered with
    // its own expectations; the second round's would be wrong for it.
    if (!avx2 && !engine::avx512_code_allowed()) continue;
    engine::avx2_only_for_tests(avx2);
    for (const Case &c : cases) {
        std::vector<int> bitmatrix = cauchy_bitmatrix(c.k, c.m, c.w);
        engine::PlanPtr plan;
        // No path is forced here: an encode plan has its code as soon as it is made under the
        // default tiers too, which the next check relies on.
        ASSERT_EQ(engine::make_encode_plan(&plan, c.k, c.m, c.w, bitmatrix.data(), c.packetsize), VASKEL_OK);
        const engine::GeneratedCode *code = plan->code.load();
        ASSERT_NE(code, nullptr);
        // Chunks of 128 KiB of one page-aligned buffer; the addresses are only looked at.
        std::vector<char *> devices;
        // 128 KiB is a multiple of 4096, so all devices share one page offset. The addresses start
        // at 4 GiB and belong to no allocation; form_for() may compute with them but nothing may
        // read through them.
        for (int d = 0; d < c.k + c.m; ++d)
            devices.push_back(reinterpret_cast<char *>(uintptr_t(1) << 32) + d * (128 << 10));
        const std::string at = std::to_string(c.k) + "+" + std::to_string(c.m) + " w " + std::to_string(c.w) +
                               " packetsize " + std::to_string(c.packetsize);
        // The AVX2 code follows the choice in `form`, which may be the interpreter. The AVX-512VL
        // code is expected to serve all these geometries, so it gives the form that is otherwise
        // seen when code is forced.
        EXPECT_EQ(int(code->form_for(devices.data(), size_t(c.k), devices.size(), false)),
                  int(avx2 ? c.form : c.forced))
                << at << (avx2 ? ", AVX2 code" : "");
        // The last argument takes the interpreter out of the choice, as when generated code is
        // forced. The answer must then be the same for both kinds of code.
        EXPECT_EQ(int(code->form_for(devices.data(), size_t(c.k), devices.size(), false, false)), int(c.forced)) << at;
        // Staggered slices never need the interpreter.
        for (int d = 0; d < c.k + c.m; ++d) devices[size_t(d)] += d * 1088;
        // 1088 bytes are 17 lines of 64, and 17 has no factor in common with the 64 lines of a
        // page. So none of the at most 14 devices shares its page offset with another: device 1 is
        // at 1088, device 3 at 3264 and device 4 at 256.
        EXPECT_NE(int(code->form_for(devices.data(), size_t(c.k), devices.size(), false)), int(Form::interpreter)) << at;
    }
    }
    engine::avx2_only_for_tests(false);
}

// Outputs of 8 MiB and more go around the caches, whole lines at a time,
// where they lie on 64-byte boundaries at distinct offsets of their pages.
TEST(GeneratedPlacement, StreamedOutputsOfALargeRun)
{
    if (!engine::generated_code_allowed()) GTEST_SKIP() << "no generated code on this machine";
    // Two coding devices of 4 MiB make exactly the 8 MiB of outputs from which a run is streamed.
    // A smaller size would take another form and fail the check on it.
    const int k = 4, m = 2, w = 8, packetsize = 256, size = 4 << 20;
    std::mt19937 rng(17);
    std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    Devices data = random_devices(k, size, rng);
    const Devices expected = jerasure_encode(k, m, w, bitmatrix, data, size, packetsize);
    std::vector<char *> p = pointers(data);
    p.resize(size_t(k + m));
    // The coding devices at 64 and 128 bytes into their pages.
    std::vector<std::vector<char>> coding(static_cast<size_t>(m));
    for (int i = 0; i < m; ++i) {
        // Two pages more than needed: one can be lost in reaching the first page boundary, and the
        // offset of 64 or 128 bytes comes out of the other.
        coding[size_t(i)].resize(size_t(size) + 8192);
        const uintptr_t at = reinterpret_cast<uintptr_t>(coding[size_t(i)].data());
        // Moves up to the next page boundary, by nothing if the buffer is on one already, and then
        // on by 64 bytes for device 0 and 128 for device 1. A buffer 16 bytes into its page is
        // moved by 4080 first. Both results are on 64-byte boundaries and at different page
        // offsets, as streaming needs.
        p[size_t(k + i)] = coding[size_t(i)].data() + (4096 - at % 4096) % 4096 + 64 * size_t(i + 1);
    }
    engine::PlanPtr plan;
    ASSERT_EQ(engine::make_encode_plan(&plan, k, m, w, bitmatrix.data(), packetsize), VASKEL_OK);
    ASSERT_NE(plan->code.load(), nullptr);
    // Asks for the form as a run with streaming would, by the last argument. run_plan() below
    // decides by itself, from the size it is given.
    EXPECT_EQ(plan->code.load()->form_for(p.data(), size_t(k), size_t(k + m), true), engine::GeneratedCode::Form::streamed);
    ASSERT_EQ(engine::run_plan(*plan, p.data(), p.data() + k, size), VASKEL_OK);
    for (int i = 0; i < m; ++i)
        EXPECT_TRUE(std::memcmp(p[size_t(k + i)], expected[size_t(i)].data(), size_t(size)) == 0) << "coding " << i;
}

// What VASKEL_VERBOSE prints while `make` plans and runs.
template <class Make>
std::string explained(Make make)
{
    // Sets the variable for the length of the call and removes it afterwards, even if it had been
    // set before. An ASSERT in `make` leaves only the lambda, so the capture is still ended and
    // the variable removed.
    setenv("VASKEL_VERBOSE", "1", 1);
    ::testing::internal::CaptureStderr();
    make();
    const std::string text = ::testing::internal::GetCapturedStderr();
    unsetenv("VASKEL_VERBOSE");
    return text;
}

// Devices of `size` bytes, device d offsets[d] bytes into pages of its
// own, between guards of known bytes.
class DevicesAt {
public:
    // Each device gets an allocation of its own, filled with the guard byte before the contents
    // are copied into the middle. The other order would erase the contents.
    DevicesAt(const Devices &contents, int size, const std::vector<size_t> &offsets) : size_(size_t(size))
    {
        for (size_t d = 0; d < contents.size(); ++d) {
            // Rounded down after adding two pages, so more than 4096 guard bytes follow the device
            // and the block is a multiple of its alignment. Offset 64 and 4096 bytes give 12288,
            // of which 8128 lie behind the device. At offset 0 there is no guard in front.
            const size_t bytes = (offsets[d] + size_ + 2 * 4096) / 4096 * 4096;
            blocks_.emplace_back(static_cast<char *>(std::aligned_alloc(4096, bytes)), bytes);
            std::memset(blocks_.back().first, kGuard, bytes);
            pointers_.push_back(blocks_.back().first + offsets[d]);
            std::memcpy(pointers_.back(), contents[d].data(), size_);
        }
    }
    ~DevicesAt()
    {
        for (auto &b : blocks_) std::free(b.first);
    }
    char **pointers() { return pointers_.data(); }
    Devices contents() const
    {
        Devices out;
        for (char *p : pointers_) out.emplace_back(p, p + size_);
        return out;
    }
    // Looks at each byte of a block outside the device itself. It finds stray writes anywhere up
    // to the end of the block, not only next to the device.
    bool guards_intact() const
    {
        for (size_t d = 0; d < blocks_.size(); ++d) {
            const char *start = blocks_[d].first, *end = start + blocks_[d].second;
            for (const char *c = start; c < end; ++c)
                if ((c < pointers_[d] || c >= pointers_[d] + size_) && *c != kGuard) return false;
        }
        return true;
    }

private:
    // A stray write of this same byte value would not be seen; the random contents of the devices
    // make that unlikely for more than a few bytes.
    static constexpr char kGuard = 0x5c;
    size_t size_;
    std::vector<std::pair<char *, size_t>> blocks_;
    std::vector<char *> pointers_;
};

// Where the devices of a run lie in their pages.
enum class Offsets {
    staggered,         // device n at vaskel::device_stagger(n), as the tools place them
    pages,             // every one at the start of a page
    eight_on_pages,    // the first 8 at the start of a page, the rest staggered
};

std::vector<size_t> offsets_of(Offsets o, int devices)
{
    std::vector<size_t> at;
    // Device 8 is the first to be staggered under eight_on_pages. It keeps the stagger of its own
    // index, 8, and does not start again from that of device 0.
    for (int d = 0; d < devices; ++d)
        at.push_back(o == Offsets::pages || (o == Offsets::eight_on_pages && d < 8) ? 0
                                                                                  : size_t(vaskel::device_stagger(d)));
    return at;
}

// An encode plan's run on devices at `offsets`: the form it takes, its bytes
// against Jerasure's, and the bytes around every device left alone.
void expect_encoded_in_form(int k, int m, int w, int packetsize, int size, const std::vector<size_t> &offsets,
                            engine::GeneratedCode::Form form, const std::string &at)
{
    // The offsets go into the seed, so runs that differ only in where the last device lies still
    // code different bytes. The list must have an entry for each of the k + m devices, since
    // back() and DevicesAt read it.
    std::mt19937 rng(size_t(k * 1000 + packetsize) + offsets.back());
    std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    // Random bytes for the coding devices as well: those are what the encode finds in its output
    // buffers and has to replace.
    Devices all = random_devices(k + m, size, rng);
    Devices data(all.begin(), all.begin() + k);
    const Devices expected = jerasure_encode(k, m, w, bitmatrix, data, size, packetsize);
    DevicesAt devices(all, size, offsets);
    engine::PlanPtr plan;
    ASSERT_EQ(engine::make_encode_plan(&plan, k, m, w, bitmatrix.data(), packetsize), VASKEL_OK);
    ASSERT_NE(plan->code.load(), nullptr) << at;
    // Asks before the run which form these addresses and this size lead to. Checking the bytes
    // alone would not do, since every form, the interpreter too, gives the same ones.
    EXPECT_EQ(int(engine::form_of_run(*plan, devices.pointers(), devices.pointers() + k, size)), int(form)) << at;
    ASSERT_EQ(engine::run_plan(*plan, devices.pointers(), devices.pointers() + k, size), VASKEL_OK);
    const Devices got = devices.contents();
    EXPECT_TRUE(Devices(got.begin() + k, got.end()) == expected) << at;
    // The data devices must be as before, and the guards must hold around data and coding alike.
    EXPECT_TRUE(Devices(got.begin(), got.begin() + k) == data) << at;
    EXPECT_TRUE(devices.guards_intact()) << at;
}

// Every form a run can take, each taken by a plan's run as the library runs
// it by default, on devices where it is the one chosen (the interpreter by
// the AVX2 code, where the AVX-512VL code would serve them).
TEST(GeneratedForms, EachFormIsTakenByARunWhereItIsChosen)
{
    if (!engine::generated_code_allowed()) GTEST_SKIP() << "no generated code on this machine";
    using Form = engine::GeneratedCode::Form;
    struct Case {
        const char *name;
        // kib is the size of one device in KiB and must make whole stripes: 128 KiB at w 8 and
        // 2048-byte packets are 8 stripes. It also decides about streaming: two coding devices of
        // 4096 KiB reach 8 MiB, four of 256 KiB make 1 MiB.
        int k, m, w, packetsize, kib;
        Offsets offsets;
        Form form;
        // The last two rows have the same geometry and the same addresses but expect different
        // forms, so the kind of code must be part of the case. With `any` the machine's widest
        // code is taken.
        enum { any, avx2, avx512 } code = any;  // the code the plan gets
    } cases[] = {
        {"in place", 10, 4, 8, 256, 256, Offsets::staggered, Form::in_place},
        {"streamed", 4, 2, 8, 256, 4096, Offsets::staggered, Form::streamed},
        {"crowded past the ways", 10, 4, 8, 2048, 128, Offsets::pages, Form::crowded},
        {"crowded in 2 set groups", 10, 4, 8, 2048, 128, Offsets::eight_on_pages, Form::crowded},
        {"8 at one offset in 8 set groups", 10, 4, 8, 256, 128, Offsets::eight_on_pages, Form::in_place},
        {"interpreter", 10, 2, 8, 2048, 128, Offsets::pages, Form::interpreter, Case::avx2},
        {"in place where AVX2 code would leave it", 10, 2, 8, 2048, 128, Offsets::pages, Form::in_place, Case::avx512},
    };
    for (const Case &c : cases) {
        // Expectations for the AVX-512VL code cannot be met by a machine that has only the AVX2
        // code. The AVX2 rows run on both, since the line below holds the wider code back.
        if (c.code == Case::avx512 && !engine::avx512_code_allowed()) continue;
        engine::avx2_only_for_tests(c.code == Case::avx2);
        expect_encoded_in_form(c.k, c.m, c.w, c.packetsize, c.kib << 10, offsets_of(c.offsets, c.k + c.m), c.form,
                               c.name);
        engine::avx2_only_for_tests(false);
    }
}

// Outputs at every alignment a caller may give, in a run large enough to be
// streamed: only whole lines are, and by the AVX2 code only at distinct
// offsets of their pages.
TEST(GeneratedForms, StreamedOnlyWhereTheOutputsAllowIt)
{
    if (!engine::generated_code_allowed()) GTEST_SKIP() << "no generated code on this machine";
    using Form = engine::GeneratedCode::Form;
    // Two coding devices of 4 MiB, again the 8 MiB needed for streaming. The size is the same in
    // all cases, so the alignment alone decides.
    const int k = 4, m = 2;
    struct Case {
        size_t first, second;  // bytes into their pages
        // 64, 128, 4032 and 0 are multiples of 64, so those outputs can be written in whole lines.
        // 136 is 2 * 64 + 8, and 32 and 96 are half a line off. In {64, 64} the lines are whole
        // but the page offsets are equal, which the AVX2 code does not stream.
        Form form, by_avx2_code;
    } cases[] = {{64, 128, Form::streamed, Form::streamed}, {4032, 0, Form::streamed, Form::streamed},
                 {8, 136, Form::in_place, Form::in_place},  {1, 4095, Form::in_place, Form::in_place},
                 {32, 96, Form::in_place, Form::in_place},  {64, 64, Form::streamed, Form::in_place}};
    for (bool avx2 : {true, false}) {
        if (!avx2 && !engine::avx512_code_allowed()) continue;
        engine::avx2_only_for_tests(avx2);
        for (const Case &c : cases) {
            // The data devices are staggered as the tools place them; the two coding devices
            // follow with the offsets of the case, in the order in which the pointers are passed.
            std::vector<size_t> offsets = offsets_of(Offsets::staggered, k);
            offsets.push_back(c.first);
            offsets.push_back(c.second);
            expect_encoded_in_form(k, m, 8, 256, 4 << 20, offsets, avx2 ? c.by_avx2_code : c.form,
                                   "coding at " + std::to_string(c.first) + " and " + std::to_string(c.second) +
                                           (avx2 ? ", AVX2 code" : ""));
        }
    }
    engine::avx2_only_for_tests(false);
}

// The check before first use catches a wrong body in any form of the code,
// for both kinds of code the generator makes: one XOR left out, or a step to
// the next stripe that only the second stripe shows.
TEST(GeneratedSelfCheck, CatchesAWrongBodyOfEachForm)
{
    if (!engine::generated_code_allowed()) GTEST_SKIP() << "no generated code on this machine";
    using Form = engine::GeneratedCode::Form;
    const int k = 10, m = 4, w = 8, packetsize = 1024;  // a geometry with all three forms
    std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    // The code is generated and checked while the plan is made, so the planted fault has to be in
    // place before make_encode_plan() and can be taken away right after it.
    engine::set_tiers(engine::Tiers::generated_first);
    for (bool avx2 : {false, true}) {
        // Without AVX-512VL the first round has already tested the AVX2 code, since that is the
        // widest.
        if (avx2 && !engine::avx512_code_allowed()) continue;
        engine::avx2_only_for_tests(avx2);
        for (Form form : {Form::in_place, Form::streamed, Form::crowded}) {
            for (engine::PlantedFault fault : {engine::PlantedFault::one_xor, engine::PlantedFault::stripe_step}) {
                const std::string at = std::string(avx2 ? "AVX2" : "widest") + " code, form " +
                                       std::to_string(int(form)) + ", fault " + std::to_string(int(fault));
                // The fault goes into one form at a time while the other two stay right, so the
                // check has to run each form to find it. Faulty code must cost the plan its code
                // altogether, not just that form.
                engine::plant_fault_for_tests(form, fault);
                engine::PlanPtr plan;
                const std::string told = explained([&] {
                    ASSERT_EQ(engine::make_encode_plan(&plan, k, m, w, bitmatrix.data(), packetsize), VASKEL_OK);
                });
                // Removed before the first expectation, so that a failure below cannot leave the
                // fault behind for later plans.
                engine::plant_fault_for_tests(form, engine::PlantedFault::none);
                EXPECT_EQ(plan->code.load(), nullptr) << at;
                // Confirms the reason. Code that was missing for another cause, such as refused
                // memory, would pass the check for null and prove nothing.
                EXPECT_NE(told.find("failed its check"), std::string::npos) << at << ": " << told;
            }
        }
        // With no fault planted the same geometry gets its code. That ties the refusals above to
        // the faults and shows that they were removed.
        engine::PlanPtr plan;
        ASSERT_EQ(engine::make_encode_plan(&plan, k, m, w, bitmatrix.data(), packetsize), VASKEL_OK);
        EXPECT_NE(plan->code.load(), nullptr);
    }
    engine::avx2_only_for_tests(false);
    engine::set_tiers(engine::Tiers::tiered);
}

// A decode of k 6 m 3 that loses data device 1 and coding device 7.
struct SmallDecode {
    // A device is 8 * 64 * 40 = 20480 bytes, or 40 stripes. One run reads six sources, 122880
    // bytes; the tests on tiers count in these numbers.
    static constexpr int k = 6, m = 3, w = 8, packetsize = 64, size = w * packetsize * 40;
    std::mt19937 rng{21};
    // The members are initialized in the order they are declared: the bitmatrix has to stand
    // before `original`, which is encoded with it, and rng before both uses of it.
    std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    Devices original = encoded_devices(k, m, w, bitmatrix, size, packetsize, rng);
    int lost[3] = {1, 7, -1};

    // A fresh copy of the original with the two lost devices zeroed. The members stay as they are,
    // so several threads can call this at once on one object.
    Devices damaged()
    {
        Devices d = original;
        for (int id : {1, 7}) d[size_t(id)].assign(size_t(size), 0);
        return d;
    }
    // One run of `plan` on damaged devices; true when it rebuilt them.
    bool rebuilds(const engine::Plan &plan)
    {
        // Works on devices of its own and compares all nine with the original, survivors included.
        // The plan is the one thing that concurrent callers share.
        Devices d = damaged();
        std::vector<char *> p = pointers(d);
        return engine::run_plan(plan, p.data(), p.data() + k, size) == VASKEL_OK && d == original;
    }
};

// A decode plan's runs start on the interpreter, which codes stripes until
// the plan has interpreted the threshold's bytes of sources, the run under
// way's counted; the plan's code takes the stripes after those, in the same
// run. At the threshold's edges: a stripe's bytes and a whole run's.
TEST(GeneratedTiers, ADecodePlanSwitchesToItsCodeOnceItHasCodedEnough)
{
    if (!engine::generated_code_allowed()) GTEST_SKIP() << "no generated code on this machine";
    // The numbers behind the table: 40 stripes, 3072 source bytes in a stripe and 122880 in a run.
    SmallDecode s;
    const int64_t stripes = s.size / (s.w * s.packetsize);
    const int64_t stripe = int64_t(s.k) * s.w * s.packetsize;  // source bytes of one stripe
    const int64_t run = stripes * stripe;
    struct Case {
        int64_t threshold;
        int64_t interpreted_first;  // stripes of the first run
        // The interpreter needs threshold / 3072 stripes, rounded up, and at most the run's 40. So
        // 3072 takes 1 stripe and 3073 takes 2. At 122880 the whole first run is interpreted and
        // run 2 starts with code; at 122881 run 2 still interprets one stripe first. 3 * 122880
        // moves the switch to run 4.
        int code_in_run;            // the run that first uses the code
    } cases[] = {{0, 0, 1},
                 {1, 1, 1},
                 {stripe, 1, 1},
                 {stripe + 1, 2, 1},
                 {run - 1, stripes, 2},
                 {run, stripes, 2},
                 {run + 1, stripes, 2},
                 {3 * run, stripes, 4},
                 {3 * run + 1, stripes, 4}};
    for (const Case &c : cases) {
        engine::set_generation_threshold_for_tests(c.threshold);
        engine::PlanPtr counted, plan;
        // Two plans of the same pattern: `counted` is asked for its number of stripes and not run,
        // while `plan` is run and not asked, so neither question can disturb the other.
        for (engine::PlanPtr *p : {&counted, &plan})
            ASSERT_EQ(engine::make_decode_plan(p, s.k, s.m, s.w, s.bitmatrix.data(), s.lost, s.packetsize), VASKEL_OK);
        EXPECT_EQ(engine::stripes_interpreted_first(*counted, stripes), c.interpreted_first)
                << "threshold " << c.threshold;
        // A decode plan has no code when it is made, unlike an encode plan, even with a threshold
        // of 0.
        EXPECT_EQ(plan->code.load(), nullptr);
        for (int r = 1; r <= c.code_in_run; ++r) {
            EXPECT_TRUE(s.rebuilds(*plan)) << "threshold " << c.threshold << ", run " << r;
            // Checked after each run, so code that comes a run too early fails as well as code
            // that comes too late. The loop stops at the first run that is to have it.
            EXPECT_EQ(plan->code.load() != nullptr, r == c.code_in_run)
                    << "threshold " << c.threshold << ", after run " << r;
        }
    }
    // -1 brings back the default threshold, which the next test depends on.
    engine::set_generation_threshold_for_tests(-1);
}

// With the default threshold, a new pattern's first decode of 16 MiB per
// device (k 10) gets its code for all but its first stripes, and one of
// 256 KiB per device none.
TEST(GeneratedTiers, ABigFirstDecodeGetsItsCodeWithinTheRun)
{
    if (!engine::generated_code_allowed()) GTEST_SKIP() << "no generated code on this machine";
    const int k = 10, m = 4, w = 8, packetsize = 256;
    const std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    const int lost[] = {0, 1, 10, 11, -1};
    // Bytes of one stripe on one device, 2048. So 256 KiB are 128 stripes and 16 MiB are 8192, and
    // the big decode must hand over to its code before stripe 2048.
    const int64_t stripe = int64_t(w) * packetsize;
    for (int64_t per_device : {int64_t(256) << 10, int64_t(16) << 20}) {
        engine::PlanPtr plan;
        ASSERT_EQ(engine::make_decode_plan(&plan, k, m, w, bitmatrix.data(), lost, packetsize), VASKEL_OK);
        const int64_t stripes = per_device / stripe;
        const int64_t first = engine::stripes_interpreted_first(*plan, stripes);
        if (per_device < (int64_t(1) << 20))
            EXPECT_EQ(first, stripes);
        else
            EXPECT_LT(first, stripes / 4) << "of " << stripes;
        // Holds for both sizes: at least one stripe is interpreted before code is made for a
        // pattern that may not come back.
        EXPECT_GT(first, 0) << "a new pattern starts on the interpreter";
    }
}

// A run's generated code as its choice says: never, as the environment says
// (VASKEL_JIT; this test runs again under VASKEL_JIT=0), or wherever the
// machine runs it; the bytes the same.
TEST(GeneratedTiers, ARunUsesCodeAsItsChoiceSays)
{
    SmallDecode s;
    // With a threshold of 0 nothing has to be interpreted first, so whether code is used depends
    // on the choice alone.
    engine::set_generation_threshold_for_tests(0);
    const struct {
        engine::CodeChoice choice;
        bool code;
    } cases[] = {{engine::CodeChoice::never, false},
                 {engine::CodeChoice::by_default, engine::generated_code_allowed()},
                 {engine::CodeChoice::where_possible, engine::machine_runs_generated_code()}};
    for (const auto &c : cases) {
        engine::PlanPtr plan;
        ASSERT_EQ(engine::make_decode_plan(&plan, s.k, s.m, s.w, s.bitmatrix.data(), s.lost, s.packetsize), VASKEL_OK);
        // For a run of 5 stripes the answer is 0 where code takes them all and 5 where it takes
        // none. Asked on a new plan for each choice, since code made under one choice would stay
        // with the plan.
        EXPECT_EQ(engine::stripes_interpreted_first(*plan, 5, c.choice), c.code ? 0 : 5) << int(c.choice);
        Devices d = s.damaged();
        std::vector<char *> p = pointers(d);
        ASSERT_EQ(engine::run_plan(*plan, p.data(), p.data() + s.k, s.size, 0, c.choice), VASKEL_OK);
        EXPECT_EQ(d, s.original) << int(c.choice);
        EXPECT_EQ(plan->code.load() != nullptr, c.code) << int(c.choice);
    }
    engine::set_generation_threshold_for_tests(-1);
}

// A plan's verbose option over VASKEL_VERBOSE, for the call that makes it
// and for its runs.
TEST(PlanOptions, VerboseOverridesTheEnvironment)
{
    // One stripe of 32 bytes, since the two calls that are listened to are both refused before any
    // coding.
    const int k = 4, m = 2, w = 4, packetsize = 8, size = w * packetsize;
    const std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    std::mt19937 rng(4);
    Devices devices = random_devices(k + m, size, rng);
    std::vector<char *> p = pointers(devices);
    // The option decides when it is 0 or 1, and the environment decides under VASKEL_PLAN_DEFAULT.
    // The last row shows that an option of 1 wins over an environment that says 0.
    const struct {
        const char *environment;  // null: unset
        int option;
        bool told;
    } cases[] = {{nullptr, 1, true}, {"1", 0, false}, {"1", VASKEL_PLAN_DEFAULT, true}, {nullptr, VASKEL_PLAN_DEFAULT, false},
                 {"0", 1, true}};
    for (const auto &c : cases) {
        // A null entry relies on the variable being unset already; the unsetenv() further down
        // does that for the next round.
        if (c.environment != nullptr) setenv("VASKEL_VERBOSE", c.environment, 1);
        vaskel_plan_options o;
        vaskel_plan_options_init(&o);
        o.verbose = c.option;
        // Three lost devices with m 2 cannot be rebuilt, so making this plan is refused and gives
        // the first message to listen for.
        const int too_many[] = {0, 1, 2, -1};
        vaskel_plan *plan = nullptr;
        ::testing::internal::CaptureStderr();
        const int refused = vaskel_plan_decode_with(&plan, k, m, w, bitmatrix.data(), too_many, packetsize, &o);
        const std::string made = ::testing::internal::GetCapturedStderr();
        const int lost[] = {1, -1};
        // The same options go into a plan that can be made. They must be kept in it, because
        // vaskel_plan_run() has no options of its own.
        ASSERT_EQ(vaskel_plan_decode_with(&plan, k, m, w, bitmatrix.data(), lost, packetsize, &o), VASKEL_OK);
        ::testing::internal::CaptureStderr();
        // 40 bytes are no whole number of 32-byte stripes, so the run is refused with a message.
        // The devices, which hold only 32 bytes, must not be touched.
        const int ran = vaskel_plan_run(plan, p.data(), p.data() + k, size + 8);
        const std::string run = ::testing::internal::GetCapturedStderr();
        vaskel_plan_free(plan);
        unsetenv("VASKEL_VERBOSE");
        const std::string name = std::string(c.environment ? c.environment : "unset") + ", option " + std::to_string(c.option);
        EXPECT_EQ(refused, VASKEL_ERR_ERASURES) << name;
        EXPECT_EQ(ran, VASKEL_ERR_SIZE) << name;
        // rfind() with position 0 finds the text only at the very start, so this asks whether the
        // output begins with the name of the call. Nothing printed gives false.
        EXPECT_EQ(made.rfind("vaskel: vaskel_plan_decode_with: ", 0) == 0, c.told) << name << ": " << made;
        EXPECT_EQ(run.rfind("vaskel: vaskel_plan_run: ", 0) == 0, c.told) << name << ": " << run;
    }
}

// Every generated_code option decodes Jerasure's bytes back, through the
// plain calls.
TEST(PlanOptions, EveryCodeOptionDecodesRight)
{
    const int k = 6, m = 3, w = 8, packetsize = 64, size = w * packetsize * 9;
    const std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    std::mt19937 rng(9);
    const Devices original = encoded_devices(k, m, w, bitmatrix, size, packetsize, rng);
    // The default threshold would leave a decode of 9 stripes to the interpreter under each
    // option, and the three would not differ.
    engine::set_generation_threshold_for_tests(0);
    for (int option : {VASKEL_PLAN_DEFAULT, 0, 1}) {
        vaskel_plan_options o;
        vaskel_plan_options_init(&o);
        o.generated_code = option;
        // Two data devices and coding device 1, as many losses as m 3 allows.
        const int lost[] = {0, 4, 7, -1};
        vaskel_plan *plan = nullptr;
        ASSERT_EQ(vaskel_plan_decode_with(&plan, k, m, w, bitmatrix.data(), lost, packetsize, &o), VASKEL_OK);
        Devices d = original;
        for (int id : {0, 4, 7}) d[size_t(id)].assign(size_t(size), 0);
        std::vector<char *> p = pointers(d);
        EXPECT_EQ(vaskel_plan_run_threads(plan, p.data(), p.data() + k, size, 1), VASKEL_OK);
        EXPECT_EQ(d, original) << "generated_code " << option;
        vaskel_plan_free(plan);
    }
    engine::set_generation_threshold_for_tests(-1);
    const int one[] = {1, -1};
    // The null place for the plan has to be reported even with null options; a null options
    // pointer is accepted by itself and stands for the defaults here.
    EXPECT_EQ(vaskel_plan_decode_with(nullptr, k, m, w, bitmatrix.data(), one, packetsize, nullptr), VASKEL_ERR_NULL);
}

// Eight threads run one decode plan at once while it gets its code.
TEST(GeneratedTiers, EightThreadsShareOnePlan)
{
    SmallDecode s;
    // Exactly the source bytes of one run, 6 * 20480 = 122880. The plan crosses it early among the
    // 24 runs, while other threads are in the middle of theirs and see the code appear.
    engine::set_generation_threshold_for_tests(int64_t(s.k) * s.size);
    engine::PlanPtr plan;
    ASSERT_EQ(engine::make_decode_plan(&plan, s.k, s.m, s.w, s.bitmatrix.data(), s.lost, s.packetsize), VASKEL_OK);
    // A count for each thread, written by that thread alone. As separate ints the slots can be
    // written at the same time without a lock.
    std::vector<int> rebuilt(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < rebuilt.size(); ++t)
        threads.emplace_back([&, t] {
            for (int run = 0; run < 3; ++run) rebuilt[t] += s.rebuilds(*plan);
        });
    for (auto &t : threads) t.join();
    // After the joins, since the threshold applies to runs still under way.
    engine::set_generation_threshold_for_tests(-1);
    for (int r : rebuilt) EXPECT_EQ(r, 3);
    // 24 runs interpret far more than the threshold if nothing stops them, so the plan must have
    // its code by now wherever code is allowed.
    EXPECT_EQ(plan->code.load() != nullptr, engine::generated_code_allowed());
}

// Where generated code cannot be had (executable memory refused, or code
// that fails its check), the interpreter codes the same bytes and the reason
// is told under VASKEL_VERBOSE.
TEST(GeneratedFallback, InterpreterServesWhenCodeCannotBeUsed)
{
    if (!engine::generated_code_allowed()) GTEST_SKIP() << "no generated code on this machine";
    struct Fault {
        // Each fault is a switch that takes true to set it and false to lift it, paired with words
        // that must appear in the verbose output.
        void (*set)(bool);
        const char *told;
    };
    for (const Fault &fault : {Fault{engine::refuse_executable_memory_for_tests, "executable memory was refused"},
                               Fault{engine::miscompile_for_tests, "failed its check"}}) {
        SmallDecode s;
        engine::PlanPtr plan;
        fault.set(true);
        const std::string told = explained([&] {
            ASSERT_EQ(engine::make_decode_plan(&plan, s.k, s.m, s.w, s.bitmatrix.data(), s.lost, s.packetsize),
                      VASKEL_OK);
            // Asks for the code directly instead of running the plan up to its threshold, and must
            // report that there is none.
            EXPECT_FALSE(engine::generate_for(*plan, true));
        });
        // Lifted before the plan is run. The last check below thus shows that the plan does not
        // try again once a first attempt has failed, even though a new attempt could now succeed.
        fault.set(false);
        EXPECT_NE(told.find(fault.told), std::string::npos) << told;
        EXPECT_EQ(plan->code.load(), nullptr);
        EXPECT_TRUE(s.rebuilds(*plan));
        EXPECT_TRUE(s.rebuilds(*plan));
        EXPECT_EQ(plan->code.load(), nullptr);  // tried once per plan
    }
}

// Run by CTest a second time with VASKEL_JIT=0 in the environment.
TEST(GeneratedFallback, NoCodeUnderVaskelJit0)
{
    // The same program is run both with and without the variable, so the test sorts out for itself
    // which of the two runs it is in.
    const char *jit = std::getenv("VASKEL_JIT");
    if (jit == nullptr || std::strcmp(jit, "0") != 0) GTEST_SKIP() << "VASKEL_JIT=0 is not set";
    EXPECT_FALSE(engine::generated_code_allowed());
    SmallDecode s;
    engine::PlanPtr plan;
    // An encode plan would normally have its code from the moment it is made, so this is the
    // quickest place to see that the variable is obeyed.
    ASSERT_EQ(engine::make_encode_plan(&plan, s.k, s.m, s.w, s.bitmatrix.data(), s.packetsize), VASKEL_OK);
    EXPECT_EQ(plan->code.load(), nullptr);
    ASSERT_EQ(engine::make_decode_plan(&plan, s.k, s.m, s.w, s.bitmatrix.data(), s.lost, s.packetsize), VASKEL_OK);
    // Three runs, so that a decode plan which started on the interpreter has the chance to go over
    // to code, and must not.
    for (int run = 0; run < 3; ++run) EXPECT_TRUE(s.rebuilds(*plan));
    EXPECT_EQ(plan->code.load(), nullptr);
}

// ---- Parity updates --------------------------------------------------------

// A byte range of a data device that a write changes.
struct Write {
    const char *name;
    // Functions of the geometry, because a fixed range would not fit each device. In {10, 4, 8,
    // 256, 3}, one_packet starts at 2 * 2048 + 7 * 256 = 5888 and crossing_stripes at 131. In a
    // device of one 8-byte stripe second_stripe_and_a_byte is moved back to the last byte, 7.
    int64_t (*offset)(const Geometry &);
    // Offset and length together must stay within the device. In {10, 4, 8, 256, 3},
    // crossing_stripes has 6008 bytes from 131 and ends 5 before the end. In an 8-byte device its
    // length would be -4, which max() raises to 1, from offset 7.
    int64_t (*length)(const Geometry &);
};

// Widened to 64 bits before the multiplication, so the offsets and lengths built on it are 64-bit
// as the update calls take them.
int64_t device_bytes(const Geometry &g) { return int64_t(g.w) * g.packetsize * g.stripes; }

// Whole devices, one packet, ranges that cross stripes at offsets of no
// packet, and single bytes at either end.
const Write kWrites[] = {
    {"whole_device", [](const Geometry &) { return int64_t(0); }, device_bytes},
    {"one_packet", [](const Geometry &g) { return int64_t(g.stripes - 1) * g.w * g.packetsize + int64_t(g.w - 1) * g.packetsize; },
     [](const Geometry &g) { return int64_t(g.packetsize); }},
    {"crossing_stripes", [](const Geometry &g) { return int64_t(g.packetsize / 2 + 3); },
     [](const Geometry &g) { return std::max<int64_t>(1, device_bytes(g) - g.packetsize / 2 - 3 - 5); }},
    {"first_byte", [](const Geometry &) { return int64_t(0); }, [](const Geometry &) { return int64_t(1); }},
    {"last_byte", [](const Geometry &g) { return device_bytes(g) - 1; }, [](const Geometry &) { return int64_t(1); }},
    {"second_stripe_and_a_byte", [](const Geometry &g) { return std::min(device_bytes(g) - 1, int64_t(g.w) * g.packetsize); },
     [](const Geometry &g) { return std::min(int64_t(g.w) * g.packetsize + 1, device_bytes(g) - std::min(device_bytes(g) - 1, int64_t(g.w) * g.packetsize)); }},
    {"nothing", [](const Geometry &g) { return device_bytes(g) / 2; }, [](const Geometry &) { return int64_t(0); }},
};

class EngineUpdates : public ::testing::TestWithParam<Geometry> {};

// Every write of the table to the first and the last data device, applied
// from its delta alone, leaves the coding devices as Jerasure's encode of the
// new data: on every path, through the plan and the one-call form.
TEST_P(EngineUpdates, GiveTheCodingOfAReencodeOnEveryPath)
{
    // Coding is linear over XOR: the new coding is the old coding XOR the coding of the delta.
    // That is why an update can do without the other data devices, and why a full encode of the
    // new data is a valid reference.
    const Geometry g = GetParam();
    std::mt19937 rng(23 + g.k * 5 + g.w);
    const int size = int(device_bytes(g));
    const std::vector<int> bitmatrix = cauchy_bitmatrix(g.k, g.m, g.w);
    for (const Path &path : paths()) {
        ForcedPath forced(path);
        for (const Write &write : kWrites) {
            for (int device : {0, g.k - 1}) {
                const int64_t offset = write.offset(g), length = write.length(g);
                // Encoded anew for every write, so that a wrong update cannot spoil the starting
                // point of the next one.
                Devices devices = encoded_devices(g.k, g.m, g.w, bitmatrix, size, g.packetsize, rng);
                Devices data(devices.begin(), devices.begin() + g.k);
                const std::vector<char> written = random_bytes(size_t(length), rng);
                std::vector<char> delta(static_cast<size_t>(length));
                // The delta is old XOR new and must be taken before the byte is replaced: 0x5a
                // overwritten by 0x0f gives 0x55. Afterwards `data` holds the new contents, from
                // which the expected coding is computed.
                for (int64_t b = 0; b < length; ++b) {
                    char &byte = data[size_t(device)][size_t(offset + b)];
                    delta[size_t(b)] = char(byte ^ written[size_t(b)]);
                    byte = written[size_t(b)];
                }
                const Devices expected = jerasure_encode(g.k, g.m, g.w, bitmatrix, data, size, g.packetsize);
                const std::string what = name_of(g) + " " + write.name + " device " + std::to_string(device) + " " +
                                         path_name(path);
                for (bool one_call : {false, true}) {
                    // Both forms start from the old coding. Applying the same delta a second time
                    // to the first result would XOR the change out again.
                    Devices coding(devices.begin() + g.k, devices.end());
                    GuardedDevices guarded(coding, size);
                    if (one_call) {
                        ASSERT_EQ(vaskel_update(g.k, g.m, g.w, bitmatrix.data(), device, delta.data(), guarded.pointers(),
                                                size, offset, length, g.packetsize),
                                  VASKEL_OK) << what;
                    } else {
                        engine::PlanPtr plan;
                        ASSERT_EQ(engine::make_update_plan(&plan, g.k, g.m, g.w, bitmatrix.data(), device, g.packetsize,
                                                           false),
                                  VASKEL_OK);
                        // For the write of length 0 the delta is an empty vector, whose data() may
                        // be null. The call must accept that and leave the coding devices as they
                        // were.
                        ASSERT_EQ(engine::run_update(*plan, delta.data(), guarded.pointers(), size, offset, length),
                                  VASKEL_OK) << what;
                        // A write of no bytes codes nothing, so whether its plan has code is not
                        // asked.
                        if (length > 0) expect_code_as_forced(*plan);
                    }
                    EXPECT_EQ(guarded.contents(), expected) << what << (one_call ? " one call" : " plan");
                    EXPECT_TRUE(guarded.guards_intact()) << what;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, EngineUpdates, ::testing::ValuesIn(kGeometries),
                         [](const auto &info) { return name_of(info.param); });

// Updates of several devices, one after another and split over threads,
// add up to the coding of all the writes: k 10 m 4, a run big enough for
// every thread.
TEST(EngineUpdates, SuccessiveUpdatesOnThreadsAddUp)
{
    // Devices of 8 * 2048 * 96 bytes, or 1.5 MiB, enough to be shared among the four threads asked
    // for below.
    const Geometry g{10, 4, 8, 2048, 96};
    std::mt19937 rng(5);
    const int size = int(device_bytes(g));
    const std::vector<int> bitmatrix = cauchy_bitmatrix(g.k, g.m, g.w);
    Devices devices = encoded_devices(g.k, g.m, g.w, bitmatrix, size, g.packetsize, rng);
    Devices data(devices.begin(), devices.begin() + g.k), coding(devices.begin() + g.k, devices.end());
    std::vector<char *> coding_ptrs = pointers(coding);
    // Device 3 comes twice. Its second delta is taken against what the first write left in `data`,
    // not against the original, so the two changes have to add up in the coding devices.
    for (int device : {3, 9, 3, 0}) {
        vaskel_plan *plan = nullptr;
        ASSERT_EQ(vaskel_plan_update(&plan, g.k, g.m, g.w, bitmatrix.data(), device, g.packetsize), VASKEL_OK);
        const std::vector<char> written = random_bytes(size_t(size), rng);
        std::vector<char> delta(static_cast<size_t>(size));
        for (int b = 0; b < size; ++b) {
            delta[size_t(b)] = char(data[size_t(device)][size_t(b)] ^ written[size_t(b)]);
            data[size_t(device)][size_t(b)] = written[size_t(b)];
        }
        // The range is the whole device: offset 0 and length `size`. The coding devices carry over
        // from one turn to the next, and they are compared once at the end.
        EXPECT_EQ(vaskel_plan_run_update(plan, delta.data(), coding_ptrs.data(), size, 0, size, 4), VASKEL_OK);
        vaskel_plan_free(plan);
    }
    EXPECT_EQ(coding, jerasure_encode(g.k, g.m, g.w, bitmatrix, data, size, g.packetsize));
}

// ---- Refusals ------------------------------------------------------------

struct Refusal {
    const char *name;
    int expected;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get the
    // test's buffers as arguments. A lambda that changes a pointer in these arrays must put it
    // back, since the test reads the devices through them afterwards. Where its own preparation
    // fails it returns 1 in place of a status.
    int (*call)(int *bitmatrix, const int *erasures, char **data, char **coding);
    // The whole output, line end included. Null means that the test checks just the beginning of
    // the message.
    const char *told = nullptr;  // the line under VASKEL_VERBOSE, where it names a parameter
};

// A stripe is 32 bytes and a device has two, 64 bytes. Device ids run from 0 to 4, with 3 and 4
// the coding devices, and the bitmatrix has 8 rows of 12 ints.
constexpr int K = 3, M = 2, W = 4, PS = 8, SIZE = W * PS * 2;

// Besides single bad arguments the table fixes what wins when several are bad, and what may be
// left behind by a refusal. The names become test names, so they must be unique and free of
// spaces.
const Refusal kRefusals[] = {
    {"encode_k_0", VASKEL_ERR_PARAMETER, [](int *b, const int *, char **d, char **c) { return vaskel_cpu_encode(0, M, W, b, d, c, SIZE, PS); },
     "vaskel: vaskel_cpu_encode: k (0) must be 1 or more\n"},
    {"encode_m_negative", VASKEL_ERR_PARAMETER, [](int *b, const int *, char **d, char **c) { return vaskel_cpu_encode(K, -1, W, b, d, c, SIZE, PS); },
     "vaskel: vaskel_cpu_encode: m (-1) must be 1 or more\n"},
    {"encode_w_33", VASKEL_ERR_PARAMETER, [](int *b, const int *, char **d, char **c) { return vaskel_cpu_encode(K, M, 33, b, d, c, SIZE, PS); },
     "vaskel: vaskel_cpu_encode: w (33) must be 1 to 32\n"},
    {"encode_packetsize_12", VASKEL_ERR_PARAMETER, [](int *b, const int *, char **d, char **c) { return vaskel_cpu_encode(K, M, W, b, d, c, SIZE, 12); },
     "vaskel: vaskel_cpu_encode: packetsize (12) must be a positive multiple of 8\n"},
    {"encode_packetsize_0", VASKEL_ERR_PARAMETER, [](int *b, const int *, char **d, char **c) { return vaskel_encode(K, M, W, b, d, c, SIZE, 0); },
     "vaskel: vaskel_encode: packetsize (0) must be a positive multiple of 8\n"},
    {"decode_survivor_matrix_too_big", VASKEL_ERR_PARAMETER, [](int *, const int *e, char **d, char **c) {
         // k * w is 32000, so the survivors' matrix would have 32000 * 32000 ints, 4096000000
         // bytes. The limit in the message follows from 2^31: 724 * 32 = 23168 gives 2147024896
         // bytes, just below it, and 725 gives 2152960000, above it.
         std::vector<int> one_row(size_t(1000) * 32 * 32, 1);  // m 1: a bitmatrix of 4 MB, survivors of 4 GB
         return vaskel_decode(1000, 1, 32, one_row.data(), e, d, c, 0, PS); },
     "vaskel: vaskel_decode: k (1000) makes the survivors' matrix (k*w by k*w ints) 4096000000 bytes to decode; at "
     "most 724 keeps it below 2^31 with w 32\n"},
    {"encode_bitmatrix_null", VASKEL_ERR_NULL, [](int *, const int *, char **d, char **c) { return vaskel_encode(K, M, W, nullptr, d, c, SIZE, PS); }},
    {"encode_data_null", VASKEL_ERR_NULL, [](int *b, const int *, char **, char **c) { return vaskel_cpu_encode(K, M, W, b, nullptr, c, SIZE, PS); }},
    {"encode_one_device_null", VASKEL_ERR_NULL, [](int *b, const int *, char **d, char **c) {
         // The array belongs to the test's guarded devices, and it is restored because the test
         // still has to read the contents through it.
         char *saved = c[1]; c[1] = nullptr;
         int s = vaskel_encode(K, M, W, b, d, c, SIZE, PS);
         c[1] = saved;
         return s; }},
    {"encode_size_not_stripes", VASKEL_ERR_SIZE, [](int *b, const int *, char **d, char **c) { return vaskel_encode(K, M, W, b, d, c, SIZE - 8, PS); }},
    {"encode_size_negative", VASKEL_ERR_SIZE, [](int *b, const int *, char **d, char **c) { return vaskel_cpu_encode(K, M, W, b, d, c, -SIZE, PS); }},
    {"decode_id_outside", VASKEL_ERR_ERASURES, [](int *b, const int *, char **d, char **c) {
         // K + M is 5, the first id past the last device. The id before it is valid, so the whole
         // list has to be looked at.
         int e[] = {1, K + M, -1};
         return vaskel_decode(K, M, W, b, e, d, c, SIZE, PS); }},
    {"decode_id_negative", VASKEL_ERR_ERASURES, [](int *b, const int *, char **d, char **c) {
         // -2 is negative but is not the end of the list, which is -1 alone.
         int e[] = {0, -2, -1};
         return vaskel_cpu_decode(K, M, W, b, e, d, c, SIZE, PS); }},
    {"decode_too_many_lost", VASKEL_ERR_ERASURES, [](int *b, const int *, char **d, char **c) {
         // Three distinct devices with M 2, each id valid by itself.
         int e[] = {0, 1, 4, -1};
         return vaskel_decode(K, M, W, b, e, d, c, SIZE, PS); }},
    {"decode_singular", VASKEL_ERR_SINGULAR, [](int *b, const int *, char **d, char **c) {
         // A coding device takes 4 rows of 12, so 48 ints, and the first 48 are copied over the
         // second 48. With both data devices 0 and 1 lost, both coding devices are needed, but
         // they now say the same thing and the matrix has no inverse. The list is within M, so the
         // refusal can come only from the inversion.
         std::vector<int> twin(b, b + M * W * K * W);
         std::copy_n(twin.begin(), W * K * W, twin.begin() + W * K * W);  // coding 1 = coding 0
         int e[] = {0, 1, -1};
         return vaskel_cpu_decode(K, M, W, twin.data(), e, d, c, SIZE, PS); }},
    {"decode_erasures_null", VASKEL_ERR_NULL, [](int *b, const int *, char **d, char **c) { return vaskel_decode(K, M, W, b, nullptr, d, c, SIZE, PS); }},
    {"decode_size_not_stripes", VASKEL_ERR_SIZE, [](int *b, const int *e, char **d, char **c) { return vaskel_decode(K, M, W, b, e, d, c, 8, PS); }},
    {"decode_survivor_null", VASKEL_ERR_NULL, [](int *b, const int *e, char **d, char **c) {
         // The test's erasures are 0 and 3, which leaves devices 1, 2 and 4, exactly the three
         // that a decode must read. Device 2 therefore cannot be replaced by another survivor.
         char *saved = d[2]; d[2] = nullptr;
         int s = vaskel_cpu_decode(K, M, W, b, e, d, c, SIZE, PS);
         d[2] = saved;
         return s; }},
    {"plan_run_null_plan", VASKEL_ERR_NULL, [](int *, const int *, char **d, char **c) { return vaskel_plan_run(nullptr, d, c, SIZE); }},
    {"plan_run_size", VASKEL_ERR_SIZE, [](int *b, const int *, char **d, char **c) {
         vaskel_plan *p = nullptr;
         if (vaskel_plan_encode(&p, K, M, W, b, PS) != VASKEL_OK) return 1;
         // The plan itself is sound and the size of the run is at fault; the plan is freed
         // although its run was refused.
         int s = vaskel_plan_run(p, d, c, SIZE + 1);
         vaskel_plan_free(p);
         return s; }},
    {"plan_encode_null_out", VASKEL_ERR_NULL, [](int *b, const int *, char **, char **) { return vaskel_plan_encode(nullptr, K, M, W, b, PS); }},
    {"plan_decode_w_0", VASKEL_ERR_PARAMETER, [](int *b, const int *e, char **, char **) {
         // Its own address gives the pointer a value that is neither null nor a plan. The call
         // must not touch the caller's pointer when it refuses, not even to set it to null.
         vaskel_plan *p = reinterpret_cast<vaskel_plan *>(&p);  // must stay as it is
         vaskel_plan *before = p;
         int s = vaskel_plan_decode(&p, K, M, 0, b, e, PS);
         return p == before ? s : 1; }},
    {"threads_negative", VASKEL_ERR_PARAMETER, [](int *, const int *, char **, char **) { return vaskel_set_threads(-1); },
     "vaskel: vaskel_set_threads: the thread count (-1) must be 0 or more\n"},
    {"plan_decode_with_option_out_of_range", VASKEL_ERR_PARAMETER, [](int *b, const int *e, char **, char **) {
         vaskel_plan *p = nullptr;
         vaskel_plan_options o;
         vaskel_plan_options_init(&o);
         // One more than the largest value allowed. A plan must not be handed out, which the
         // return line checks by the pointer.
         o.generated_code = 2;
         int s = vaskel_plan_decode_with(&p, K, M, W, b, e, PS, &o);
         return p == nullptr ? s : 1; },
     "vaskel: vaskel_plan_decode_with: the option generated_code (2) must be VASKEL_PLAN_DEFAULT (-1), 0 or 1\n"},
    {"plan_encode_with_w_0_before_options", VASKEL_ERR_PARAMETER, [](int *b, const int *, char **, char **) {
         vaskel_plan *p = nullptr;
         // The options hold a value out of range as well, but the message expected below names w:
         // the geometry is checked before the options.
         vaskel_plan_options o{0, -7};
         return vaskel_plan_encode_with(&p, K, M, 0, b, PS, &o); },
     "vaskel: vaskel_plan_encode_with: w (0) must be 1 to 32\n"},
    {"plan_cache_bytes_negative", VASKEL_ERR_PARAMETER, [](int *, const int *, char **, char **) { return vaskel_set_plan_cache_bytes(-1); },
     "vaskel: vaskel_set_plan_cache_bytes: the plan cache's budget (-1) must be 0 or more\n"},
    {"plan_run_threads_negative", VASKEL_ERR_PARAMETER, [](int *b, const int *, char **d, char **c) {
         // A good plan and a bad thread count. The plan has to be freed here, since the test does
         // not know of it.
         vaskel_plan *p = nullptr;
         if (vaskel_plan_encode(&p, K, M, W, b, PS) != VASKEL_OK) return 1;
         int s = vaskel_plan_run_threads(p, d, c, SIZE, -1);
         vaskel_plan_free(p);
         return s; }},
    {"plan_run_threads_null_plan", VASKEL_ERR_NULL, [](int *, const int *, char **d, char **c) { return vaskel_plan_run_threads(nullptr, d, c, SIZE, 1); }},
    // Products of k, m and w beyond 64 bits: refused, not wrapped into small
    // ones (VASKEL_OK), a std::length_error or a segfault.
    {"plan_encode_k_m_2_29", VASKEL_ERR_PARAMETER, [](int *b, const int *, char **, char **) {
         // k * m is 2^58, and with w * w = 2^10 the product is 2^68. Cut down to 64 bits it would
         // be 0, and a bitmatrix of no size would look acceptable.
         vaskel_plan *p = nullptr;
         return vaskel_plan_encode(&p, 1 << 29, 1 << 29, 32, b, 8); }},
    {"plan_decode_k_2_30", VASKEL_ERR_PARAMETER, [](int *b, const int *e, char **, char **) {
         // 2^30 and 2^30 - 1 add up to 2^31 - 1, the largest int, so the sum alone gives no reason
         // to refuse; the product does.
         vaskel_plan *p = nullptr;
         return vaskel_plan_decode(&p, 1 << 30, (1 << 30) - 1, 32, b, e, 8); }},
    {"cpu_encode_k_2_30", VASKEL_ERR_PARAMETER, [](int *b, const int *, char **d, char **c) { return vaskel_cpu_encode(1 << 30, (1 << 30) - 1, 32, b, d, c, 0, 8); }},
    {"encode_k_2_30", VASKEL_ERR_PARAMETER, [](int *b, const int *, char **d, char **c) { return vaskel_encode(1 << 30, (1 << 30) - 1, 32, b, d, c, 0, 8); }},
    {"cauchy_k_m_2_29", VASKEL_ERR_PARAMETER, [](int *b, const int *, char **, char **) { return vaskel_cauchy_bitmatrix(1 << 29, 1 << 29, 32, b); }},
    {"cauchy_outside_field", VASKEL_ERR_FIELD, [](int *b, const int *, char **, char **) { return vaskel_cauchy_bitmatrix(3, 2, 2, b); }},
    {"cauchy_null", VASKEL_ERR_NULL, [](int *, const int *, char **, char **) { return vaskel_cauchy_bitmatrix(3, 2, 4, nullptr); }},
    {"update_device_k", VASKEL_ERR_PARAMETER, [](int *b, const int *, char **d, char **c) { return vaskel_update(K, M, W, b, K, d[0], c, SIZE, 0, 8, PS); },
     "vaskel: vaskel_update: device (3) must be a data device, 0 to k - 1 (2)\n"},
    {"update_device_negative", VASKEL_ERR_PARAMETER, [](int *b, const int *, char **, char **) {
         vaskel_plan *p = nullptr;
         return vaskel_plan_update(&p, K, M, W, b, -1, PS); },
     "vaskel: vaskel_plan_update: device (-1) must be a data device, 0 to k - 1 (2)\n"},
    {"update_packetsize_12", VASKEL_ERR_PARAMETER, [](int *b, const int *, char **d, char **c) { return vaskel_update(K, M, W, b, 0, d[0], c, SIZE, 0, 8, 12); },
     "vaskel: vaskel_update: packetsize (12) must be a positive multiple of 8\n"},
    {"update_range_past_the_end", VASKEL_ERR_SIZE, [](int *b, const int *, char **d, char **c) { return vaskel_update(K, M, W, b, 1, d[0], c, SIZE, SIZE - 8, 9, PS); }},
    {"update_offset_negative", VASKEL_ERR_SIZE, [](int *b, const int *, char **d, char **c) { return vaskel_update(K, M, W, b, 1, d[0], c, SIZE, -1, 9, PS); }},
    {"update_length_negative", VASKEL_ERR_SIZE, [](int *b, const int *, char **d, char **c) { return vaskel_update(K, M, W, b, 1, d[0], c, SIZE, 8, -1, PS); }},
    {"update_size_not_stripes", VASKEL_ERR_SIZE, [](int *b, const int *, char **d, char **c) { return vaskel_update(K, M, W, b, 1, d[0], c, SIZE - 8, 0, 8, PS); }},
    {"update_delta_null", VASKEL_ERR_NULL, [](int *b, const int *, char **, char **c) { return vaskel_update(K, M, W, b, 1, nullptr, c, SIZE, 0, 8, PS); }},
    {"update_one_coding_null", VASKEL_ERR_NULL, [](int *b, const int *, char **d, char **c) {
         // The second coding device is null while the first is valid, and the range covers the
         // whole device, so the null cannot be excused as unused.
         char *saved = c[1]; c[1] = nullptr;
         int s = vaskel_update(K, M, W, b, 0, d[0], c, SIZE, 0, SIZE, PS);
         c[1] = saved;
         return s; }},
    {"plan_run_of_an_update_plan", VASKEL_ERR_PARAMETER, [](int *b, const int *, char **d, char **c) {
         // An update plan expects a delta of one device where an encode plan expects K data
         // pointers, so the kinds must not be run by each other's call. The next entry tests the
         // opposite mix.
         vaskel_plan *p = nullptr;
         if (vaskel_plan_update(&p, K, M, W, b, 0, PS) != VASKEL_OK) return 1;
         int s = vaskel_plan_run(p, d, c, SIZE);
         vaskel_plan_free(p);
         return s; },
     "vaskel: vaskel_plan_run: the plan is an update plan: vaskel_plan_run_update runs it\n"},
    {"run_update_of_an_encode_plan", VASKEL_ERR_PARAMETER, [](int *b, const int *, char **d, char **c) {
         vaskel_plan *p = nullptr;
         if (vaskel_plan_encode(&p, K, M, W, b, PS) != VASKEL_OK) return 1;
         int s = vaskel_plan_run_update(p, d[0], c, SIZE, 0, 8, 0);
         vaskel_plan_free(p);
         return s; },
     "vaskel: vaskel_plan_run_update: the plan is no update plan (vaskel_plan_update makes one)\n"},
};

class PlainRefusals : public ::testing::TestWithParam<Refusal> {};

// Runs with good buffers, except where an entry replaces them, so a call that went ahead in spite
// of the bad argument would write coding bytes and be found out by the comparison.
TEST_P(PlainRefusals, ReturnStatusAndWriteNothing)
{
    std::mt19937 rng(1);
    std::vector<int> bitmatrix = cauchy_bitmatrix(K, M, W);
    const std::vector<int> bitmatrix_before = bitmatrix;
    Devices devices = random_devices(K + M, SIZE, rng);
    GuardedDevices guarded(devices, SIZE);
    // One data and one coding device lost, a pattern that M 2 can rebuild. An entry that passes it
    // on is refused for its own reason and not for this list.
    const int erasures[] = {0, 3, -1};
    const Refusal &r = GetParam();
    EXPECT_EQ(r.call(bitmatrix.data(), erasures, guarded.pointers(), guarded.pointers() + K), r.expected);
    // 12345 is the code of no status, so its text is the one for unknown numbers. Each refusal
    // expected here must have a text of its own.
    EXPECT_NE(std::string(vaskel_strerror(r.expected)), vaskel_strerror(12345));
    EXPECT_EQ(guarded.contents(), devices);
    EXPECT_TRUE(guarded.guards_intact());
    // The bitmatrix is the caller's and must be unchanged too, since the entries get it through a
    // pointer they could write to.
    EXPECT_EQ(bitmatrix, bitmatrix_before);
}

// Silent unless VASKEL_VERBOSE asks; then one line naming the call and why,
// the parameter and its value where one is out of range.
TEST_P(PlainRefusals, SayWhyUnderVaskelVerbose)
{
    std::vector<int> bitmatrix = cauchy_bitmatrix(K, M, W);
    std::mt19937 rng(1);
    Devices devices = random_devices(K + M, SIZE, rng);
    GuardedDevices guarded(devices, SIZE);
    const int erasures[] = {0, 3, -1};
    const Refusal &r = GetParam();
    // "0" counts as not asked for, like an unset variable, and comes first. The returned status is
    // ignored here because the test above compares it.
    for (const char *verbose : {"0", "1"}) {
        setenv("VASKEL_VERBOSE", verbose, 1);
        ::testing::internal::CaptureStderr();
        r.call(bitmatrix.data(), erasures, guarded.pointers(), guarded.pointers() + K);
        const std::string said = ::testing::internal::GetCapturedStderr();
        unsetenv("VASKEL_VERBOSE");
        // With "0" nothing may be printed. With "1" the output must be exactly the line in the
        // table, so a second line would fail; entries without a line must at least begin with the
        // library's prefix and the name of a call.
        if (verbose[0] == '0')
            EXPECT_EQ(said, "");
        else if (r.told != nullptr)
            EXPECT_EQ(said, r.told);
        else
            EXPECT_EQ(said.rfind("vaskel: vaskel_", 0), 0u) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, PlainRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PlainCalls, EncodeAndDecodeOnTheCpuDevice)
{
    // The test is written for the library on its CPU device, and this check says so first, before
    // other results are read in that light.
    EXPECT_STREQ(vaskel_device_name(), "CPU device");
    const int k = 4, m = 2, w = 8, packetsize = 64, size = w * packetsize * 5;
    std::mt19937 rng(2);
    // m * w rows of k * w ints, 16 * 32 = 512 here. The caller provides this space, and
    // vaskel_cauchy_bitmatrix() fills it.
    std::vector<int> bitmatrix(size_t(m) * w * k * w);
    ASSERT_EQ(vaskel_cauchy_bitmatrix(k, m, w, bitmatrix.data()), VASKEL_OK);
    const Devices original = encoded_devices(k, m, w, bitmatrix, size, packetsize, rng);
    Devices devices = original;
    for (int i = 0; i < m; ++i) devices[size_t(k + i)].assign(size_t(size), 0);
    std::vector<char *> p = pointers(devices);
    ASSERT_EQ(vaskel_encode(k, m, w, bitmatrix.data(), p.data(), p.data() + k, size, packetsize), VASKEL_OK);
    EXPECT_EQ(devices, original);
    // Data device 1 and coding device 1, whose id is k + 1 = 5. Both are zeroed before the decode,
    // so a call that did nothing would fail.
    const int lost[] = {1, 5, -1};
    devices[1].assign(size_t(size), 0);
    devices[5].assign(size_t(size), 0);
    ASSERT_EQ(vaskel_decode(k, m, w, bitmatrix.data(), lost, p.data(), p.data() + k, size, packetsize), VASKEL_OK);
    EXPECT_EQ(devices, original);
}

// The library that runs is the header's version; its buffers take any
// 64-bit size, 64-byte aligned, and code like any other.
TEST(PlainCalls, VersionAndAlignedBuffers)
{
    EXPECT_EQ(std::string(vaskel_version()), std::to_string(VASKEL_VERSION_MAJOR) + "." +
                                                 std::to_string(VASKEL_VERSION_MINOR) + "." +
                                                 std::to_string(VASKEL_VERSION_PATCH));
    // Starts as a value that is not null, so the request for 0 bytes has to set it to null
    // actively.
    void *p = &p;
    EXPECT_EQ(vaskel_alloc(&p, 0), VASKEL_OK);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(vaskel_alloc(nullptr, 64), VASKEL_ERR_NULL);
    EXPECT_EQ(vaskel_alloc(&p, -1), VASKEL_ERR_SIZE);
    // The size is positive, so it passes as a size and fails for want of memory. That makes the
    // two error codes distinct.
    EXPECT_EQ(vaskel_alloc(&p, INT64_MAX), VASKEL_ERR_MEMORY);
    // Freeing null has to be harmless, as it is with free(), since an allocation of 0 bytes
    // returns null.
    vaskel_free(nullptr);

    // Three stripes of 64 bytes, 192 bytes in a device.
    const int k = 3, m = 2, w = 8, packetsize = 8, size = 3 * w * packetsize;
    std::vector<char *> devices(k + m);
    for (char *&d : devices) {
        ASSERT_EQ(vaskel_alloc(reinterpret_cast<void **>(&d), size), VASKEL_OK);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 64, 0u);
        std::memset(d, 0, size_t(size));
    }
    std::mt19937 rng(6);
    for (int j = 0; j < k; ++j)
        for (int b = 0; b < size; ++b) devices[size_t(j)][b] = char(rng());
    const std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    ASSERT_EQ(vaskel_encode(k, m, w, bitmatrix.data(), devices.data(), devices.data() + k, size, packetsize),
              VASKEL_OK);
    // The lost device is copied first and then overwritten with another pattern, so the decode has
    // to write it again for the comparison to hold.
    std::vector<char> kept(devices[1], devices[1] + size);
    std::memset(devices[1], 0x5a, size_t(size));
    const int lost[] = {1, -1};
    ASSERT_EQ(vaskel_decode(k, m, w, bitmatrix.data(), lost, devices.data(), devices.data() + k, size, packetsize),
              VASKEL_OK);
    EXPECT_EQ(std::vector<char>(devices[1], devices[1] + size), kept);
    for (char *d : devices) vaskel_free(d);
}

// The GPU half of the plain calls, on the CPU device's emulation of the
// engines: chunk-major staging, and a call split into engine calls of two
// chunks each (the last one a short chunk). k differs from m and a call
// holds several chunks, so that a coding chunk staged at a data device's
// index, or a chunk of the wrong call, shows.
TEST(PlainCalls, GpuPathOfEveryEngineSplitsAndStages)
{
    // A chunk is 4 * 8 * 4096 = 131072 bytes and the size is four chunks and 96 bytes more. With
    // at most two chunks in an engine call this gives three calls: two chunks, two chunks, and a
    // short one of three stripes.
    const int k = 3, m = 2, w = 4, packetsize = 8, chunk = w * packetsize * 4096;
    const int size = 4 * chunk + 3 * w * packetsize;
    std::mt19937 rng(4);
    std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    const Devices original = encoded_devices(k, m, w, bitmatrix, size, packetsize, rng);
    // The three engines must give the same bytes as Jerasure, so each of them is held against the
    // same encoded original.
    for (vaskel::Engine engine : {vaskel::Engine::gm, vaskel::Engine::sm, vaskel::Engine::sssm}) {
        Devices devices = original;
        for (int i = 0; i < m; ++i) devices[size_t(k + i)].assign(size_t(size), 0);
        GuardedDevices coded(devices, size);
        ASSERT_EQ(vaskel::staged_gpu_encode(engine, k, m, w, bitmatrix.data(), coded.pointers(), coded.pointers() + k,
                                            size, packetsize, 2 * chunk),
                  VASKEL_OK);
        EXPECT_EQ(coded.contents(), original) << vaskel::engine_name(engine);
        EXPECT_TRUE(coded.guards_intact());

        devices = original;
        devices[1].assign(size_t(size), 0);
        devices[4].assign(size_t(size), 0);
        GuardedDevices rebuilt(devices, size);
        // The list is out of order and names device 4 twice. It still stands for two devices, data
        // device 1 and coding device 1, which is all that m 2 can rebuild.
        const int lost[] = {4, 1, 4, -1};
        ASSERT_EQ(vaskel::split_gpu_decode(engine, k, m, w, bitmatrix.data(), lost, rebuilt.pointers(),
                                           rebuilt.pointers() + k, size, packetsize, 2 * chunk),
                  VASKEL_OK);
        EXPECT_EQ(rebuilt.contents(), original) << vaskel::engine_name(engine);
        EXPECT_TRUE(rebuilt.guards_intact());
    }
}

// A GPU call of the plain API leaves the process-wide context as the caller
// had it: none, the caller's of the same geometry, or the caller's of
// another, which the call replaces for its own time and then makes again.
TEST(PlainCalls, GpuPathLeavesTheCallersContextAsItWas)
{
    // k + m is 4, just what w 2 allows, and the devices have 48 bytes: the coding is small because
    // the context is what is tested.
    const int k = 2, m = 2, w = 2, packetsize = 8;
    const int size = 3 * w * packetsize;
    std::mt19937 rng(5);
    std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    const Devices original = encoded_devices(k, m, w, bitmatrix, size, packetsize, rng);
    struct Case {
        bool made;
        int k, m, w, packetsize;
    };
    // The cases in turn: no context before the calls, one with the geometry of the calls, and one
    // with a different geometry that the calls cannot use as it is.
    const Case cases[] = {{false, 0, 0, 0, 0}, {true, k, m, w, packetsize}, {true, 4, 3, 8, 16}};
    for (const Case &c : cases) {
        if (c.made) vaskel_cuda_init(c.k, c.m, c.w, c.packetsize, nullptr);
        Devices devices = original;
        for (int i = 0; i < m; ++i) devices[size_t(k + i)].assign(size_t(size), 0);
        GuardedDevices coded(devices, size);
        ASSERT_EQ(vaskel::staged_gpu_encode(vaskel::Engine::sm, k, m, w, bitmatrix.data(), coded.pointers(),
                                            coded.pointers() + k, size, packetsize, 0),
                  VASKEL_OK);
        EXPECT_EQ(coded.contents(), original);
        const int lost[] = {0, 3, -1};
        devices = original;
        devices[0].assign(size_t(size), 0);
        devices[3].assign(size_t(size), 0);
        GuardedDevices rebuilt(devices, size);
        // The decode takes another engine than the encode above, so the context has to survive a
        // call of either kind.
        ASSERT_EQ(vaskel::split_gpu_decode(vaskel::Engine::gm, k, m, w, bitmatrix.data(), lost, rebuilt.pointers(),
                                           rebuilt.pointers() + k, size, packetsize, 0),
                  VASKEL_OK);
        EXPECT_EQ(rebuilt.contents(), original);

        // Set to -1, which no geometry has, so values that are not filled in cannot match the
        // caller's by chance.
        int ck = -1, cm = -1, cw = -1, cp = -1;
        EXPECT_EQ(vaskel::device().context_made(&ck, &cm, &cw, &cp), c.made);
        if (c.made) {
            EXPECT_EQ(std::vector<int>({ck, cm, cw, cp}), std::vector<int>({c.k, c.m, c.w, c.packetsize}));
            // Takes the context down again so that the next case starts from none and makes its
            // own.
            vaskel_cuda_cleanup();
        }
    }
}

// Random calls of the plain API, absurd parameters among them (the
// reproductions of 9,000 random calls under UBSan): each returns one of the
// library's statuses; a refused one writes nothing; an encode that succeeds
// gives Jerasure's bytes and a decode the lost devices. Under ASan+UBSan
// no call reads or writes outside a buffer or overflows.
TEST(PlainCalls, RandomCallsGiveAStatusAndNoHarm)
{
    // A fixed seed makes the 2000 calls the same on every run with the same code, so the call
    // number in a failure's trace leads back to the same call. Adding or removing a draw changes
    // everything after it.
    std::mt19937 rng(2026);
    auto one_of = [&rng](std::initializer_list<int64_t> values) { return *(values.begin() + rng() % values.size()); };
    // Mostly a small, sound value in [low, high]; now and then an absurd one.
    auto pick = [&](int low, int high, std::initializer_list<int64_t> absurd) {
        // One draw in eight is absurd. Otherwise the value lies in [low, high], both included:
        // pick(1, 5, ...) gives 1 + 0 to 4.
        return rng() % 8 == 0 ? int(one_of(absurd)) : low + int(rng() % unsigned(high - low + 1));
    };
    const std::set<int> statuses = {VASKEL_OK,      VASKEL_ERR_PARAMETER, VASKEL_ERR_NULL,   VASKEL_ERR_SIZE,
                                    VASKEL_ERR_ERASURES, VASKEL_ERR_SINGULAR, VASKEL_ERR_MEMORY, VASKEL_ERR_FIELD};
    for (int n = 0; n < 2000; ++n) {
        const int k = pick(1, 5, {0, -1, 1 << 29, 1 << 30, INT_MAX, INT_MIN});
        const int m = pick(1, 3, {0, -3, (1 << 30) - 1, 1 << 29, INT_MAX});
        const int w = pick(1, 8, {0, 33, -8, 1 << 20, INT_MAX});
        // A multiple of 8, and once in 16 times 4 more, which must be refused. The largest,
        // INT_MAX / 8 * 8 + 4 = 2147483644, still fits an int, so the test itself does not
        // overflow.
        const int packetsize = pick(1, 4, {0, -1, 1 << 27, INT_MAX / 8}) * 8 + (rng() % 16 == 0 ? 4 : 0);
        const bool absurd = k < 1 || k > 5 || m < 1 || m > 3 || w < 1 || w > 8;
        // Marks calls whose product w * packetsize is small enough for real buffers. Packets of
        // 12, 20 or 28 bytes pass here, and are kept from the Cauchy bitmatrix below by its own
        // test for multiples of 8.
        const bool small = !absurd && packetsize > 0 && packetsize <= 32;
        const int stripe = small ? w * packetsize : 8;
        // No stripe up to three. For stripes of 64 bytes and a size of 128, the odd sizes below
        // are -64, 129 and INT64_MAX, none of which a call can accept, so none may lead to an
        // access past the buffers.
        const int size = stripe * int(rng() % 4);
        // Beyond the buffers only by sizes that are no whole number of stripes.
        const int64_t asked = rng() % 10 == 0 ? one_of({-int64_t(stripe), int64_t(size) + 1, INT64_MAX}) : size;
        // An absurd geometry gets small buffers, which it must not reach.
        const int devices = absurd ? 8 : k + m;
        // `small` is tested first, which bounds w to 1 to 8 and so keeps the shift within an int.
        const bool cauchy = small && k + m <= (1 << w) && packetsize % 8 == 0;
        // An absurd geometry gets a bitmatrix of a single entry. The call has to refuse before
        // reading it, or a sanitizer reports the access.
        std::vector<int> bitmatrix = cauchy ? cauchy_bitmatrix(k, m, w)
                                            : random_bitmatrix(absurd ? 1 : k, absurd ? 1 : m, absurd ? 1 : w, rng);
        Devices original = small && cauchy ? encoded_devices(k, m, w, bitmatrix, size, packetsize, rng)
                                           : random_devices(devices, size, rng);
        std::vector<int> erasures;
        // About a third of the devices are listed, so there may be more than m, which must be
        // refused. Now and then an id is raised by the number of devices, which puts it past the
        // last one.
        for (int id = 0; id < devices; ++id)
            if (rng() % 3 == 0) erasures.push_back(rng() % 16 == 0 ? id + devices : id);
        // Puts in device 0 when no id was drawn, so a decode is asked to rebuild something. The -1
        // that ends the list follows afterwards.
        if (erasures.empty()) erasures.push_back(0);
        erasures.push_back(-1);
        // 0 and 1 are the two encode calls, 2 and 3 the two decode calls, 4 and 5 the plans, and 6
        // the Cauchy bitmatrix.
        const int kind = int(rng() % 7);
        const bool encodes = kind <= 1 || kind == 4;
        // An encode's coding devices, a decode's lost ones, hold garbage.
        Devices given = original;
        // An encode loses its coding devices and a decode the listed ones. An id raised past the
        // last device matches none, and its call is refused in any case.
        for (int id = 0; id < devices; ++id)
            if (encodes ? id >= (absurd ? 4 : k) : std::count(erasures.begin(), erasures.end(), id) > 0)
                std::fill(given[size_t(id)].begin(), given[size_t(id)].end(), char(0x5a));
        GuardedDevices guarded(given, size);
        // One call in 32 gets a null list of data devices, and likewise a null bitmatrix below.
        // The coding pointers are taken from the guarded devices directly, so they stay valid when
        // data is null.
        char **data = rng() % 32 == 0 ? nullptr : guarded.pointers();
        char **coding = guarded.pointers() + (absurd ? 4 : k);
        const int *matrix = rng() % 32 == 0 ? nullptr : bitmatrix.data();
        // Adds the call's number and its parameters to a failure in this turn of the loop, which
        // is what makes one of 2000 random calls traceable.
        SCOPED_TRACE("call " + std::to_string(n) + ": kind " + std::to_string(kind) + ", k " + std::to_string(k) +
                     ", m " + std::to_string(m) + ", w " + std::to_string(w) + ", packetsize " +
                     std::to_string(packetsize) + ", size " + std::to_string(asked));
        int status = VASKEL_OK;
        vaskel_plan *plan = nullptr;
        switch (kind) {
        case 0: status = vaskel_cpu_encode(k, m, w, matrix, data, coding, asked, packetsize); break;
        case 1: status = vaskel_encode(k, m, w, matrix, data, coding, asked, packetsize); break;
        case 2: status = vaskel_cpu_decode(k, m, w, matrix, erasures.data(), data, coding, asked, packetsize); break;
        case 3: status = vaskel_decode(k, m, w, matrix, erasures.data(), data, coding, asked, packetsize); break;
        case 4:
        case 5:
            status = kind == 4 ? vaskel_plan_encode(&plan, k, m, w, matrix, packetsize)
                               : vaskel_plan_decode(&plan, k, m, w, matrix, erasures.data(), packetsize);
            if (status == VASKEL_OK) status = vaskel_plan_run(plan, data, coding, asked);
            // Reached for a refused plan as well, when `plan` is still null, so vaskel_plan_free()
            // has to take null.
            vaskel_plan_free(plan);
            break;
        default: {
            std::vector<int> out(64, 7);
            // The bitmatrix must fit the 64 ints of `out`. The bounds of 8 are checked before the
            // product, which is then at most 4096 and cannot overflow. Where it does not fit, null
            // is passed and the call must refuse.
            const bool fits = k > 0 && m > 0 && w > 0 && k <= 8 && m <= 8 && w <= 8 && k * m * w * w <= 64;
            status = vaskel_cauchy_bitmatrix(k, m, w, fits ? out.data() : nullptr);
            EXPECT_TRUE(statuses.count(status)) << status;
            // Continues the loop over the calls, not the switch: this kind uses no devices, so
            // none of the checks below applies to it.
            continue;
        }
        }
        ASSERT_TRUE(statuses.count(status)) << status;
        EXPECT_TRUE(guarded.guards_intact());
        // Compares with `given`, the devices as the call received them with their garbage, and not
        // with the original. A refusal must leave even the garbage in place.
        if (status != VASKEL_OK) {
            EXPECT_EQ(guarded.contents(), given) << "a refused call wrote";
            continue;
        }
        // An absurd geometry has to be refused, whatever its other arguments are. Beyond this line
        // k, m and w can be trusted to index the devices.
        ASSERT_FALSE(absurd) << "an absurd geometry was taken";
        if (!cauchy) continue;  // a random bitmatrix: no oracle here
        const Devices got = guarded.contents();
        // `original` is a code word made before the damage, so it is the reference for both
        // directions: the coding devices for an encode, and the full set for a decode, whose
        // survivors must not have changed.
        if (encodes) {
            for (int i = 0; i < m; ++i) EXPECT_EQ(got[size_t(k + i)], original[size_t(k + i)]) << "coding " << i;
        } else {
            EXPECT_EQ(got, original) << "the lost devices";
        }
    }
}

}  // namespace
