// Planning: the programs plans are made of, against the former search kept
// as the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reference_program.h"
#include "support.h"
#include "vaskel.h"
#include "cpu_engine/pair_counts.h"
#include "cpu_engine/plan.h"

using namespace vaskel_test;
namespace engine = vaskel::cpu_engine;

namespace {

// Every op's rows as sets of sources, checked against the matrix the
// program must compute: each output row written once, from rows written
// before it.
::testing::AssertionResult computes(const engine::Program &p, const std::vector<uint8_t> &matrix)
{
    // Rounded up to whole 64-bit words: 80 sources take (80 + 63) / 64 = 2 words a row.
    const size_t words = (size_t(p.sources) + 63) / 64;
    std::vector<uint64_t> rows(size_t(p.rows()) * words, 0);
    std::vector<char> written(size_t(p.rows()), 0);
    // A source row starts as the set holding only itself, so XORing rows leaves in each the
    // sources that make it up. Source 70 is bit 6 of word 1.
    for (int s = 0; s < p.sources; ++s) {
        rows[size_t(s) * words + size_t(s) / 64] |= uint64_t(1) << (s % 64);
        written[size_t(s)] = 1;
    }
    std::vector<uint64_t> sum(words);
    for (const engine::Op &op : p.ops) {
        // Source rows are the input and must stay as they are, so an op may write only temps and
        // outputs. The range is checked before dst is used as an index.
        if (op.dst < p.sources || op.dst >= p.rows()) return ::testing::AssertionFailure() << "op writes row " << op.dst;
        std::fill(sum.begin(), sum.end(), 0);
        for (int i = op.first; i < op.first + op.count; ++i) {
            const int x = p.operands[size_t(i)];
            // The range test comes first, so that written[] is never indexed outside its rows.
            if (x < 0 || x >= p.rows() || !written[size_t(x)])
                return ::testing::AssertionFailure() << "op reads row " << x << " before it is written";
            // XOR, not OR: a source that reaches the sum twice cancels out, as its bytes would.
            for (size_t j = 0; j < words; ++j) sum[j] ^= rows[size_t(x) * words + j];
        }
        // The sum is built aside and stored only after every operand is read, so an op that reads
        // its own dst gets the value from before the op.
        std::copy(sum.begin(), sum.end(), rows.begin() + std::ptrdiff_t(size_t(op.dst) * words));
        // Only output rows are held to a single write. A temp may be written again, and later ops
        // then read its newer value.
        if (op.dst >= p.sources + p.temps) {
            if (written[size_t(op.dst)]) return ::testing::AssertionFailure() << "output row " << op.dst << " written twice";
        }
        written[size_t(op.dst)] = 1;
    }
    for (int o = 0; o < p.outputs; ++o) {
        const size_t r = size_t(p.sources + p.temps + o);
        if (!written[r]) return ::testing::AssertionFailure() << "output " << o << " never written";
        // The matrix has one int for each output and source, output by output. Any value other
        // than 0 counts as set, so both sides are turned into bool before they are compared.
        for (int s = 0; s < p.sources; ++s)
            if (bool(rows[r * words + size_t(s) / 64] >> (s % 64) & 1) != bool(matrix[size_t(o) * p.sources + s]))
                return ::testing::AssertionFailure() << "output " << o << " differs at source " << s;
    }
    return ::testing::AssertionSuccess();
}

// Comparing first as well as count makes two ops equal only when their operands lie at the same
// place in the operand list.
bool operator==(const engine::Op &a, const engine::Op &b)
{
    return a.dst == b.dst && a.first == b.first && a.count == b.count;
}

::testing::AssertionResult same(const engine::Program &got, const engine::Program &want)
{
    if (got.sources != want.sources || got.temps != want.temps || got.outputs != want.outputs)
        return ::testing::AssertionFailure() << "rows " << got.sources << "/" << got.temps << "/" << got.outputs
                                             << " against " << want.sources << "/" << want.temps << "/" << want.outputs;
    if (got.ops.size() != want.ops.size())
        return ::testing::AssertionFailure() << got.ops.size() << " ops against " << want.ops.size();
    for (size_t i = 0; i < got.ops.size(); ++i)
        if (!(got.ops[i] == want.ops[i])) return ::testing::AssertionFailure() << "op " << i << " differs";
    // An op holds only a range into the operands. The rows it reads are named here, so equal ops
    // alone do not make equal programs.
    if (got.operands != want.operands) return ::testing::AssertionFailure() << "operands differ";
    return ::testing::AssertionSuccess();
}

struct PlanTable {
    const char *name;
    int k, m, w;
    bool cauchy;    // else a random bitmatrix of the seed below
    int most_lost;  // every pattern of 1..most_lost lost, or...
    int sampled;    // ...this many of them at random when not 0
};

// gtest prints a failing test's parameter through this, and so shows the entry's name.
std::ostream &operator<<(std::ostream &os, const PlanTable &t) { return os << t.name; }

// The patterns of the table entry, each ended by -1.
std::vector<std::vector<int>> patterns_of(const PlanTable &t, std::mt19937 &rng)
{
    std::vector<std::vector<int>> all;
    const int n = t.k + t.m;
    if (t.sampled > 0) {
        for (int i = 0; i < t.sampled; ++i) {
            std::vector<int> ids(static_cast<size_t>(n));
            for (int id = 0; id < n; ++id) ids[size_t(id)] = id;
            // Shuffling all the ids and keeping the front gives distinct devices in random order.
            // Two samples may still be the same pattern.
            std::shuffle(ids.begin(), ids.end(), rng);
            // From 1 to most_lost ids are kept: with most_lost 4 the remainder is 0 to 3, so the
            // length is 1 to 4.
            ids.resize(size_t(1 + int(rng() % unsigned(t.most_lost))));
            ids.push_back(-1);
            all.push_back(ids);
        }
        return all;
    }
    // Each number is a set of devices, bit id for device id, and starting at 1 leaves out the
    // empty set. The shift needs n below 64, so wider entries must be sampled.
    for (uint64_t set = 1; set < (uint64_t(1) << n); ++set) {
        if (__builtin_popcountll(set) > t.most_lost) continue;
        std::vector<int> ids;
        // The ids come out ascending: set 18, binary 10010, gives {1, 4, -1}.
        for (int id = 0; id < n; ++id)
            if (set >> id & 1) ids.push_back(id);
        ids.push_back(-1);
        all.push_back(ids);
    }
    return all;
}

class PlanPrograms : public ::testing::TestWithParam<PlanTable> {};

// Every encode and decode plan of the table: the program the former search
// made, op for op, and the matrix computed.
TEST_P(PlanPrograms, EqualTheFormerSearchs)
{
    const PlanTable t = GetParam();
    // The seed comes from the geometry alone, 10222 for k 10 m 4 w 8, so an entry gets the same
    // matrix and patterns whichever other tests run.
    std::mt19937 rng(uint32_t(t.k * 1009 + t.m * 31 + t.w));
    const std::vector<int> bitmatrix = t.cauchy ? cauchy_bitmatrix(t.k, t.m, t.w) : random_bitmatrix(t.k, t.m, t.w, rng);
    // Both checks start from the plan's own matrix. They show that the program fits that matrix,
    // not that the matrix is the right one for the lost devices.
    auto expect_plan = [&](const engine::Plan &plan, const std::string &what) {
        const int sources = plan.k * plan.w, outputs = int(plan.output_devices.size()) * plan.w;
        EXPECT_TRUE(same(plan.program, reference_program(plan.matrix, outputs, sources, true))) << what;
        EXPECT_TRUE(computes(plan.program, plan.matrix)) << what;
    };
    engine::PlanPtr plan;
    ASSERT_EQ(engine::make_encode_plan(&plan, t.k, t.m, t.w, bitmatrix.data(), 8), VASKEL_OK);
    expect_plan(*plan, "encode");
    for (const auto &lost : patterns_of(t, rng)) {
        const int status = engine::make_decode_plan(&plan, t.k, t.m, t.w, bitmatrix.data(), lost.data(), 8);
        // With a random bitmatrix the surviving rows may have no inverse, so that pattern is
        // passed over. A Cauchy matrix can be inverted for any m lost devices, so there the same
        // status fails the test.
        if (!t.cauchy && status == VASKEL_ERR_SINGULAR) continue;
        ASSERT_EQ(status, VASKEL_OK) << ::testing::PrintToString(lost);
        expect_plan(*plan, "lost " + ::testing::PrintToString(lost));
    }
}

// Entries with a last number of 0 try every pattern, which stays affordable only for few devices.
// The wide ones are sampled: k 60 m 4 has 64 devices, one too many for the loop over sets.
const PlanTable kPlanTables[] = {
#if defined(VASKEL_SANITIZED)
    {"k10_m4_w8_sampled", 10, 4, 8, true, 4, 150},
#else
    {"k10_m4_w8_every_pattern", 10, 4, 8, true, 4, 0},
#endif
    {"k4_m2_w8_every_pattern", 4, 2, 8, true, 2, 0},
    {"k6_m3_w8_every_pattern", 6, 3, 8, true, 3, 0},
    {"k12_m4_w8", 12, 4, 8, true, 4, 200},
    {"k8_m4_w4_random", 8, 4, 4, false, 4, 0},
    {"k10_m4_w16", 10, 4, 16, true, 4, 30},
    {"k3_m2_w32", 3, 2, 32, true, 2, 0},
    {"k6_m3_w32", 6, 3, 32, true, 3, 12},
    {"k20_m4_w8", 20, 4, 8, true, 4, 20},
    {"k16_m16_w8", 16, 16, 8, true, 16, 6},
    {"k2_m1_w3", 2, 1, 3, true, 1, 0},
    {"k60_m4_w8_random", 60, 4, 8, false, 2, 3},
    {"k120_m3_w8", 120, 3, 8, true, 3, 2},
};

// gtest needs these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tables, PlanPrograms, ::testing::ValuesIn(kPlanTables),
                         [](const auto &info) { return std::string(info.param.name); });

// Where the sources are too many to search across at once, the search runs
// over blocks of them: the program still computes its matrix, with well
// fewer XORs than one per set bit.
TEST(PlanPrograms, ManySourcesAreSearchedInBlocks)
{
    struct Case {
        int k, m, w;
        std::vector<int> lost;
    };
    // These make 300 * 9 = 2700 and 230 * 9 = 2070 sources. An empty lost asks for the encode
    // plan. Ids from k on are coding devices, so 231 is the second of them.
    for (const Case &c : {Case{300, 4, 9, {}}, Case{230, 3, 9, {0, 231, -1}}}) {
        const std::vector<int> bitmatrix = cauchy_bitmatrix(c.k, c.m, c.w);
        engine::PlanPtr plan;
        ASSERT_EQ(c.lost.empty() ? engine::make_encode_plan(&plan, c.k, c.m, c.w, bitmatrix.data(), 8)
                                 : engine::make_decode_plan(&plan, c.k, c.m, c.w, bitmatrix.data(), c.lost.data(), 8),
                  VASKEL_OK);
        EXPECT_TRUE(computes(plan->program, plan->matrix)) << "k " << c.k;
        // A program that only XORed the set bits of each row together, sharing nothing, would miss
        // this bound.
        EXPECT_LT(plan->program.xors(), plan->plain_xors * 3 / 4) << "k " << c.k;
    }
}

// Each set of the pair search's kernels this machine runs, against the
// portable ones: masks with ties, terms sharing every bit, and none.
TEST(PairCounts, TheMachinesKernelsAnswerAsThePortableOnes)
{
    const engine::PairCounts &portable = engine::portable_pair_counts();
    for (const auto &[name, chosen] : engine::machines_pair_counts()) {
        SCOPED_TRACE(name);
        // Seeded again for each set of kernels, so all of them are tried on the same masks.
        std::mt19937_64 rng(5);
        // Sizes on both sides of 4 and 8, and larger ones that are multiples of neither, so a
        // kernel working in groups also has a remainder to handle.
        for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(5), size_t(7), size_t(8), size_t(9), size_t(17), size_t(63), size_t(130)}) {
            for (int trial = 0; trial < 20; ++trial) {
                std::vector<uint64_t> masks(n);
                // ANDing two draws keeps about 16 of 64 bits, and the draw below halves that
                // again: about 8 bits a mask on even trials, about 32 on odd ones.
                const uint64_t sparse = trial % 2 ? ~uint64_t(0) : rng() & rng();  // few bits: many ties
                for (uint64_t &mask : masks) mask = rng() & sparse;
                // Trial 0 shares nothing with any mask. In trial 1 the bits shared are simply
                // those of the mask.
                uint64_t x = trial == 0 ? 0 : trial == 1 ? ~uint64_t(0) : rng();
                if (trial == 2 && n > 3) masks[n - 2] = masks[n - 1] = x;  // all of x's bits, twice, last
                int count[2], partner[2];
                chosen.most_shared(masks.data(), n, x, &count[0], &partner[0]);
                portable.most_shared(masks.data(), n, x, &count[1], &partner[1]);
                EXPECT_EQ(count[0], count[1]) << "n " << n << " trial " << trial;
                // Equal counts are not enough: where several terms tie, both kernels must also
                // name the same one.
                EXPECT_EQ(partner[0], partner[1]) << "n " << n << " trial " << trial;

                std::vector<int> counts[2], partners[2];
                for (int k = 0; k < 2; ++k) {
                    counts[k].resize(n);
                    partners[k].assign(n, -1);
                    // Each side gets its own generator with the same seed, so both start from
                    // equal counts. Drawing from rng would give them different ones.
                    std::mt19937 same(unsigned(n + trial));
                    // Starting counts of 0 to 5 lie around the 4 or so bits that a sparse mask
                    // shares with a random x, so there are entries above and below.
                    for (int &c : counts[k]) c = int(same() % 6);
                    (k == 0 ? chosen : portable).raise(masks.data(), n, x, counts[k].data(), partners[k].data(), 77);
                }
                EXPECT_EQ(counts[0], counts[1]) << "n " << n << " trial " << trial;
                EXPECT_EQ(partners[0], partners[1]) << "n " << n << " trial " << trial;
                // An empty list has no highest entry, so the kernels below are not asked about it.
                if (n == 0) continue;

                for (int &c : counts[0]) c = int(rng() % 5);  // ties
                EXPECT_EQ(chosen.first_highest(counts[0].data(), n), portable.first_highest(counts[0].data(), n))
                        << "n " << n << " trial " << trial;
                // Both sides start from all ones and read the same partners, so a flag changed by
                // only one of them shows.
                std::vector<int> exact[2] = {std::vector<int>(n, 1), std::vector<int>(n, 1)};
                // Partners run from 0 to 5, which takes in both ids passed below, 2 and 5, along
                // with others that match neither.
                for (int &p : partners[0]) p = int(rng() % 6);
                chosen.forget(partners[0].data(), exact[0].data(), n, 2, 5);
                portable.forget(partners[0].data(), exact[1].data(), n, 2, 5);
                EXPECT_EQ(exact[0], exact[1]) << "n " << n << " trial " << trial;
            }
        }
    }
}

// Every pattern of 1 to 4 lost devices of k 10 m 4 w 8, and its encode,
// fit the default budget: asked again, each is the plan made the first time.
TEST(PlanCache, HoldsEveryPatternOfK10M4)
{
    const int k = 10, m = 4, w = 8, packetsize = 256;
    const std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    std::mt19937 rng(3);
    const auto patterns = patterns_of(PlanTable{"", k, m, w, true, m, 0}, rng);
    // Of 14 devices, 14 + 91 + 364 + 1001 sets have 1 to 4 members.
    ASSERT_EQ(patterns.size(), 1470u);
    // Addresses only, compared and never followed. They do not keep a plan alive, so finding the
    // same one again relies on the cache still holding it.
    std::vector<const engine::Plan *> first;
    engine::PlanPtr plan;
    ASSERT_EQ(engine::cached_encode_plan(&plan, k, m, w, bitmatrix.data(), packetsize), VASKEL_OK);
    const engine::Plan *encode = plan.get();
    for (const auto &lost : patterns) {
        ASSERT_EQ(engine::cached_decode_plan(&plan, k, m, w, bitmatrix.data(), lost.data(), packetsize), VASKEL_OK);
        first.push_back(plan.get());
    }
    // The encode plan is asked for again after 1470 decode plans have been made, when it is the
    // oldest of them.
    ASSERT_EQ(engine::cached_encode_plan(&plan, k, m, w, bitmatrix.data(), packetsize), VASKEL_OK);
    EXPECT_EQ(plan.get(), encode);
    for (size_t i = 0; i < patterns.size(); ++i) {
        ASSERT_EQ(engine::cached_decode_plan(&plan, k, m, w, bitmatrix.data(), patterns[i].data(), packetsize),
                  VASKEL_OK);
        EXPECT_EQ(plan.get(), first[i]) << ::testing::PrintToString(patterns[i]);
    }
    const engine::CacheCounts counts = engine::plan_cache_counts();
    // At least, not exactly: the cache serves the whole process and may also hold plans from other
    // tests.
    EXPECT_GE(counts.plans, patterns.size() + 1);
    EXPECT_LE(counts.bytes, counts.budget);
}

// What tells plans apart: the geometry, the bitmatrix's set bits (not their
// values), the pattern (not its order or repeats).
TEST(PlanCache, KeysAreTheGeometryTheSetBitsAndThePattern)
{
    const int k = 4, m = 2, w = 4;
    std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w), twos = bitmatrix, other = bitmatrix;
    // Every 1 becomes 2, so the ints differ while the same bits count as set.
    for (int &e : twos) e *= 2;
    other[5] ^= 1;
    const int lost[] = {1, 4, -1}, reordered[] = {4, 1, 1, -1}, fewer[] = {1, -1};
    // Returns a bare address after its own pointer is gone. The comparisons below need the cache
    // to go on holding base, or a new plan could be given the same address.
    auto plan = [&](const std::vector<int> &matrix, const int *erasures, int packetsize) {
        engine::PlanPtr p;
        EXPECT_EQ(engine::cached_decode_plan(&p, k, m, w, matrix.data(), erasures, packetsize), VASKEL_OK);
        return p.get();
    };
    const engine::Plan *base = plan(bitmatrix, lost, 16);
    EXPECT_EQ(plan(twos, lost, 16), base);
    EXPECT_EQ(plan(bitmatrix, reordered, 16), base);
    EXPECT_NE(plan(bitmatrix, fewer, 16), base);
    EXPECT_NE(plan(other, lost, 16), base);
    // The packet size is part of the key too, though the matrix and the pattern are unchanged.
    EXPECT_NE(plan(bitmatrix, lost, 24), base);
    engine::PlanPtr encode;
    ASSERT_EQ(engine::cached_encode_plan(&encode, k, m, w, bitmatrix.data(), 16), VASKEL_OK);
    EXPECT_NE(encode.get(), base);
}

// Eight threads decode random patterns through a cache whose budget holds a
// few of them: every decode right, the cache within its budget after, and
// what was evicted planned again when asked. Run under TSan too.
TEST(PlanCache, EvictsUnderItsBudgetFromManyThreads)
{
    const int k = 6, m = 3, w = 8, packetsize = 64, size = w * packetsize * 5;
    const std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    std::mt19937 rng(17);
    // Made before the threads start and only read by them, so they share it without a lock.
    const Devices original = encoded_devices(k, m, w, bitmatrix, size, packetsize, rng);
    const auto patterns = patterns_of(PlanTable{"", k, m, w, true, m, 0}, rng);
    engine::PlanPtr one;
    ASSERT_EQ(engine::make_decode_plan(&one, k, m, w, bitmatrix.data(), patterns[0].data(), packetsize), VASKEL_OK);
    // patterns[0] loses device 0 alone. Room for 12 plans of that size is far less than the 129
    // patterns of 1 to 3 lost out of 9 need.
    const size_t budget = 12 * engine::plan_bytes(*one);
    engine::set_plan_cache_budget(budget);

    // One slot for each thread, read only after the joins, so counting needs no lock.
    std::vector<int> wrong(8, 0), refused(8, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < wrong.size(); ++t)
        threads.emplace_back([&, t] {
            // Seeded with the thread's number: what each thread asks for is repeatable, though how
            // the threads interleave is not.
            std::mt19937 pick{unsigned(t)};
            for (int call = 0; call < 150; ++call) {
                // 8 * 150 = 1200 calls over 129 patterns ask for each about nine times, so
                // patterns come back after others have pushed them out.
                const std::vector<int> &lost = patterns[pick() % patterns.size()];
                engine::PlanPtr plan;
                if (engine::cached_decode_plan(&plan, k, m, w, bitmatrix.data(), lost.data(), packetsize) != VASKEL_OK) {
                    ++refused[t];
                    continue;
                }
                Devices d = original;
                // The lost devices are zeroed in this thread's copy, so one left without repair
                // differs from the original.
                for (size_t i = 0; lost[i] >= 0; ++i) d[size_t(lost[i])].assign(size_t(size), 0);
                std::vector<char *> p = pointers(d);
                // The first k pointers are the data devices and the rest the coding ones. A failed
                // run or any differing device, lost or not, adds 1.
                wrong[t] += engine::run_plan(*plan, p.data(), p.data() + k, size, 1) != VASKEL_OK || d != original;
            }
        });
    for (auto &t : threads) t.join();
    // The counts are taken before the budget is raised again, so they show the cache under the
    // small one. Raising it keeps later tests in this process from running with that.
    const engine::CacheCounts counts = engine::plan_cache_counts();
    engine::set_plan_cache_budget(size_t(32) << 20);
    for (size_t t = 0; t < wrong.size(); ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
        EXPECT_EQ(refused[t], 0) << "thread " << t;
    }
    EXPECT_LE(counts.bytes, budget);
    EXPECT_GE(counts.plans, 2u);
    EXPECT_LT(counts.plans, 40u) << "of " << patterns.size() << " patterns";
}

}  // namespace
