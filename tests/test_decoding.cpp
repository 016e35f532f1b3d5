// Decoding: the host helpers against Jerasure's own, and the gm decoder giving
// back the original devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "checks.h"
#include "engine_cases.h"

extern "C" {
#include <jerasure.h>
}

using namespace vaskel_test;

namespace {

// Owns a malloc'd flags array from either library.
struct Flags {
    // May be null, which is how both libraries refuse a list; free(nullptr) does nothing, so the
    // destructor needs no check.
    int *p;
    explicit Flags(int *flags) : p(flags) {}
    ~Flags() { free(p); }
    // A copy would share p, and the second destructor would free the same array again.
    Flags(const Flags &) = delete;
    Flags &operator=(const Flags &) = delete;
};

// A list of `distinct` different ids out of n, each written 1 to 3 times, in
// random order, ended by -1.
std::vector<int> random_erasures(int n, int distinct, std::mt19937 &rng)
{
    std::vector<int> ids(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ids[i] = i;
    // Shuffling all n ids and then taking the first ones picks different ids without a search for
    // repeats. The caller must keep distinct at or below n, or ids would be read past its end.
    std::shuffle(ids.begin(), ids.end(), rng);
    std::vector<int> list;
    // The insert takes a count and a value. With ids 3, 0 and so on, distinct 2 and counts 2 and
    // 1, the list becomes 3, 3, 0.
    for (int i = 0; i < distinct; ++i) list.insert(list.end(), 1 + rng() % 3, ids[i]);
    // Separates the copies of an id, so repeats need not be neighbours. The terminator goes in
    // afterwards because a -1 moved forward would cut the list short.
    std::shuffle(list.begin(), list.end(), rng);
    list.push_back(-1);
    return list;
}

TEST(ErasuresToErased, AgreesWithJerasure)
{
    std::mt19937 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        const int k = 1 + rng() % 8, m = 1 + rng() % 5;
        // exactly m, m + 1, and anything from none to all devices
        for (int distinct : {m, m + 1, int(rng() % (k + m + 1))}) {
            std::vector<int> list = random_erasures(k + m, std::min(distinct, k + m), rng);
            Flags ours(vaskel_erasures_to_erased(k, m, list.data()));
            Flags theirs(jerasure_erasures_to_erased(k, m, list.data()));
            ASSERT_EQ(ours.p == nullptr, theirs.p == nullptr) << "k " << k << " m " << m << " distinct " << distinct;
            EXPECT_EQ(ours.p == nullptr, distinct > m);
            if (ours.p) { ASSERT_TRUE(std::equal(ours.p, ours.p + k + m, theirs.p)); }
        }
    }
}

TEST(ErasuresToErased, Examples)
{
    // A list with nothing but the terminator is valid: it gives k + m = 6 zero flags, not null.
    int none[] = {-1};
    Flags empty(vaskel_erasures_to_erased(4, 2, none));
    ASSERT_NE(empty.p, nullptr);
    EXPECT_TRUE(std::all_of(empty.p, empty.p + 6, [](int f) { return f == 0; }));

    // With m 1, counting the second 3 as another loss would refuse this list.
    int twice[] = {3, 3, -1};
    Flags one(vaskel_erasures_to_erased(4, 1, twice));
    ASSERT_NE(one.p, nullptr);
    EXPECT_EQ(std::vector<int>(one.p, one.p + 5), (std::vector<int>{0, 0, 0, 1, 0}));
}

TEST(ErasuresToErased, IdOutsideTheDevicesIsRefused)
{
    // Jerasure would write outside its flags here; these are not given to it.
    for (std::vector<int> list : {std::vector<int>{6, -1}, {0, 1000000, -1}, {-2, -1}, {5, 5, 7, -1}}) {
        // With k 4 and m 2 the valid ids are 0 to 5. No list here names more than two different
        // ids, so null must come from the range check and not from too many erasures. The value -2
        // is negative without being the terminator, and 7 comes after a repeated valid id.
        Flags flags(vaskel_erasures_to_erased(4, 2, list.data()));
        EXPECT_EQ(flags.p, nullptr) << "first id " << list[0];
    }
}

std::vector<int> random_square(int n, std::mt19937 &rng)
{
    std::vector<int> mat(size_t(n) * n);
    // Drawn once per matrix, so a run mixes sparse and dense ones. Sparse ones help supply
    // singular cases: a 1 by 1 matrix at one in 4 is singular three times out of four.
    const unsigned density = 1 + rng() % 3;  // one set bit in 2, 3 or 4
    for (int &e : mat) e = rng() % (density + 1) == 0;
    return mat;
}

TEST(InvertBitmatrix, AgreesWithJerasure)
{
    std::mt19937 rng(12);
    int invertible = 0, singular = 0;
    // Small sizes, and sizes about whole words of 64 entries.
    for (int trial = 0; trial < 460; ++trial) {
        const int sizes[] = {63, 64, 65, 80, 127, 129};
        const int n = trial < 400 ? 1 + int(rng() % 24) : sizes[trial % 6];
        const std::vector<int> original = random_square(n, rng);
        std::vector<int> ours = original, theirs = original, inv(original.size()), jinv(original.size());
        const int result = vaskel_invert_bitmatrix(ours.data(), inv.data(), n);
        ASSERT_EQ(result, jerasure_invert_bitmatrix(theirs.data(), jinv.data(), n)) << "trial " << trial;
        // The same elimination, so even the partial results of a singular
        // matrix agree.
        ASSERT_EQ(ours, theirs) << "trial " << trial;
        ASSERT_EQ(inv, jinv) << "trial " << trial;
        if (result != 0) {
            ++singular;
            continue;
        }
        ++invertible;
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) {
                int bit = 0;
                for (int i = 0; i < n; ++i) bit ^= original[r * n + i] & inv[i * n + c];
                ASSERT_EQ(bit, r == c) << "trial " << trial << " at " << r << ", " << c;
            }
    }
    EXPECT_GT(invertible, 50);
    EXPECT_GT(singular, 50);
}

TEST(InvertBitmatrix, ZeroColumnAndDegenerateSizes)
{
    // The rows are 101, 100 and 001. Column 1 is zero throughout, so no row swap can supply a
    // pivot there.
    std::vector<int> mat = {1, 0, 1, 1, 0, 0, 0, 0, 1}, inv(9);
    EXPECT_EQ(vaskel_invert_bitmatrix(mat.data(), inv.data(), 3), -1);
    EXPECT_EQ(vaskel_invert_bitmatrix(nullptr, nullptr, 0), 0);
    EXPECT_EQ(vaskel_invert_bitmatrix(nullptr, nullptr, -3), -1);
}

TEST(MakeDecodingBitmatrix, AgreesWithJerasure)
{
    std::mt19937 rng(13);
    int decodable = 0, singular = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const int k = 1 + rng() % 5, m = 1 + rng() % 4, w = 1 + rng() % 4;
        // A Cauchy matrix needs k + m different elements of a field with 2^w of them. For w 2, k 3
        // and m 2 that is 5 against 4, so such a trial uses random bits instead.
        const bool cauchy = trial % 2 == 0 && k + m <= (1 << w);
        std::vector<int> bitmatrix = cauchy ? cauchy_bitmatrix(k, m, w) : random_bitmatrix(k, m, w, rng);
        // At most m devices are lost, so the flags are not null and at least k survivors remain. A
        // failure further down then means a singular system, not a shortage of devices.
        std::vector<int> list = random_erasures(k + m, int(rng() % (m + 1)), rng);
        Flags erased(vaskel_erasures_to_erased(k, m, list.data()));
        ASSERT_NE(erased.p, nullptr);
        const size_t kw = size_t(k) * w;
        std::vector<int> ours(kw * kw), theirs(kw * kw), ids(static_cast<size_t>(k)), jids(static_cast<size_t>(k));
        const int result =
            vaskel_make_decoding_bitmatrix(k, m, w, bitmatrix.data(), erased.p, ours.data(), ids.data());
        ASSERT_EQ(result, jerasure_make_decoding_bitmatrix(k, m, w, bitmatrix.data(), erased.p, theirs.data(),
                                                           jids.data()))
            << "trial " << trial;
        // The survivors must match even for a singular system, whereas the decoding bitmatrices
        // are compared after success alone.
        ASSERT_EQ(ids, jids) << "trial " << trial;
        if (result != 0) {
            ++singular;
            EXPECT_FALSE(cauchy) << "a Cauchy system is always invertible";
            continue;
        }
        ++decodable;
        ASSERT_EQ(ours, theirs) << "trial " << trial;
    }
    EXPECT_GT(decodable, 50);
    EXPECT_GT(singular, 10);
}

TEST(MakeDecodingBitmatrix, Examples)
{
    // k 2, m 1, w 1, bitmatrix 1 1, data device 0 lost: device 0 is the XOR
    // of device 1 and the coding device.
    int bitmatrix[] = {1, 1}, erased[] = {1, 0, 0}, ids[2], decoding[4];
    // The survivors 1 and 2 have the rows 01 and 11. The inverse has the rows 11 and 10: device 0
    // is the XOR of both sources, and device 1 is the first source itself.
    ASSERT_EQ(vaskel_make_decoding_bitmatrix(2, 1, 1, bitmatrix, erased, decoding, ids), 0);
    EXPECT_EQ(std::vector<int>(ids, ids + 2), (std::vector<int>{1, 2}));
    EXPECT_EQ(std::vector<int>(decoding, decoding + 4), (std::vector<int>{1, 1, 1, 0}));

    // Only coding devices lost: the survivors are the data devices and the
    // decoding bitmatrix is the identity.
    const int k = 3, m = 2, w = 4, kw = k * w;
    std::vector<int> cauchy = cauchy_bitmatrix(k, m, w), identity(kw * kw), out(kw * kw);
    for (int i = 0; i < kw; ++i) identity[i * kw + i] = 1;
    int coding_lost[] = {0, 0, 0, 1, 1}, src[3];
    ASSERT_EQ(vaskel_make_decoding_bitmatrix(k, m, w, cauchy.data(), coding_lost, out.data(), src), 0);
    EXPECT_EQ(std::vector<int>(src, src + 3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(out, identity);

    // Two coding devices with equal rows cannot stand in for two data devices.
    std::copy_n(cauchy.begin(), w * kw, cauchy.begin() + w * kw);
    // Each coding device owns w * kw = 48 entries, and the copy above made the second block equal
    // to the first. Losing devices 0 and 1 leaves 2, 3 and 4, whose system now holds four rows
    // twice.
    int two_data_lost[] = {1, 1, 0, 0, 0};
    EXPECT_EQ(vaskel_make_decoding_bitmatrix(k, m, w, cauchy.data(), two_data_lost, out.data(), src), -1);
}

TEST(MakeDecodingBitmatrix, FewerThanKSurvivorsIsRefused)
{
    // Flags that no erasure list yields: the walk for k survivors must stop
    // at the k + m flags.
    int bitmatrix[4] = {1, 1, 1, 1}, erased[] = {1, 1, 0, 0}, ids[3], decoding[9];
    EXPECT_EQ(vaskel_make_decoding_bitmatrix(3, 1, 1, bitmatrix, erased, decoding, ids), -1);
}

TEST(DecodingHelpers, NullArraysAreRefused)
{
    // All of these are valid together, as the one call that expects 0 proves, so each refusal
    // around it comes from its single null.
    int bitmatrix[4] = {1, 1, 1, 1}, erased[] = {1, 0, 0}, ids[2], decoding[4], mat[4] = {1, 0, 0, 1}, inv[4];
    EXPECT_EQ(vaskel_make_decoding_bitmatrix(2, 1, 1, nullptr, erased, decoding, ids), -1);
    EXPECT_EQ(vaskel_make_decoding_bitmatrix(2, 1, 1, bitmatrix, nullptr, decoding, ids), -1);
    EXPECT_EQ(vaskel_make_decoding_bitmatrix(2, 1, 1, bitmatrix, erased, nullptr, ids), -1);
    EXPECT_EQ(vaskel_make_decoding_bitmatrix(2, 1, 1, bitmatrix, erased, decoding, nullptr), -1);
    EXPECT_EQ(vaskel_make_decoding_bitmatrix(2, 1, 1, bitmatrix, erased, decoding, ids), 0) << "the same, whole";
    EXPECT_EQ(vaskel_invert_bitmatrix(nullptr, inv, 2), -1);
    EXPECT_EQ(vaskel_invert_bitmatrix(mat, nullptr, 2), -1);
    EXPECT_EQ(vaskel_invert_bitmatrix(nullptr, nullptr, 0), 0) << "an empty matrix needs no array";
    EXPECT_EQ(vaskel_erasures_to_erased(2, 1, nullptr), nullptr);
    void **no_pointer = nullptr;
    EXPECT_EQ(mallocHost(no_pointer, 64, 1, false), -1);
    EXPECT_EQ(mallocHost(no_pointer, 64, 0, false), -1);
}

// Every decoder answers -1, and writes nothing, for a NULL array or device
// buffer where it needs one.
TEST(Decoders, NullArraysAreRefused)
{
    const int k = 3, m = 2, w = 4, packetsize = 8, size = w * packetsize * 16;
    std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    std::mt19937 rng(5);
    const Devices original = encoded_devices(k, m, w, bitmatrix, size, packetsize, rng);
    // The gm decoder exits the process when there is no context, so this must come before the
    // loop.
    vaskel_cuda_init(k, m, w, packetsize, bitmatrix.data());
    for (Decoder decoder : {vaskel_cuda_gm_bitmatrix_decode, vaskel_cuda_sm_bitmatrix_decode,
                            vaskel_cuda_sssm_bitmatrix_decode}) {
        // Cases 0 to 3 replace a whole argument with null; 4 and 5 clear one device pointer inside
        // the arrays.
        for (int which = 0; which < 6; ++which) {
            Devices given = original;
            // Device 0 is the lost one. Filled with 0x5A, it would visibly change if a decoder
            // rebuilt it; with its original bytes left in place, a correct rebuild would go
            // unnoticed.
            std::fill(given[0].begin(), given[0].end(), char(0x5A));
            GuardedDevices devices(given, size);
            int erasures[] = {0, -1};
            char **data = devices.pointers(), **coding = devices.pointers() + k;
            if (which == 4) data[1] = nullptr;    // a survivor
            // This is device 4. Devices 1, 2 and 3 would be enough to rebuild device 0, yet the
            // null must still be refused.
            if (which == 5) coding[1] = nullptr;  // a coding device
            const int result = decoder(k, m, w, which == 0 ? nullptr : bitmatrix.data(), 0,
                                       which == 1 ? nullptr : erasures, which == 2 ? nullptr : data,
                                       which == 3 ? nullptr : coding, size, packetsize);
            EXPECT_EQ(result, -1) << "case " << which;
            EXPECT_TRUE(devices.contents()[0] == given[0]) << "case " << which << " wrote";
        }
    }
    vaskel_cuda_cleanup();
}

// ---- the gm decoder ----------------------------------------------------

class GmDecode : public ::testing::TestWithParam<DecodeCase> {};

// Every pattern of a case runs in one GPU context, so one call's slot buffers
// and decoding rows must not leak into the next.
TEST_P(GmDecode, GivesBackTheOriginalDevices)
{
    expect_decodes(vaskel_cuda_gm_bitmatrix_decode, GetParam());
}

// w 4 and packetsize 8 make 128 KiB chunks: many chunks and groups, little memory.
const ErasurePattern none{{}, 0};
// The number after the packetsize counts units of w * packetsize bytes: 5 * 4096 + 1 units of 32
// bytes are five full chunks and one of 32 bytes. The number after each erasure list is the
// expected answer, so -1 marks more than m losses or a singular system. With twin coding rows,
// losing 0 and 1 fails because both coding devices carry the same equations, while losing 0 and 4
// works with the one that is left.
INSTANTIATE_TEST_SUITE_P(
    Geometries, GmDecode,
    ::testing::Values(
        DecodeCase{"two_groups_short_last_chunk", 4, 3, 4, 8, 5 * 4096 + 1, Matrix::cauchy,
                   erasure_kinds_k4_m3()},
        DecodeCase{"three_groups", 5, 3, 4, 8, 9 * 4096 - 5, Matrix::cauchy,
                   {{{0, 6}, 0}, {{4, 3, 2}, 0}, {{5, 6, 7}, 0}, {{1, 2, 3, 4}, -1}}},
        DecodeCase{"below_one_chunk", 4, 2, 8, 64, 777, Matrix::cauchy,
                   {{{0, 4}, 0}, {{3, 5}, 0}, {{0, 1, 2}, -1}}},
        DecodeCase{"exact_chunks", 3, 2, 4, 8, 4 * 4096, Matrix::cauchy, {{{1, 2}, 0}, {{0, 4}, 0}}},
        DecodeCase{"size_0", 3, 2, 4, 8, 0, Matrix::cauchy, {none, {{1, 3}, 0}}},
        DecodeCase{"k_1", 1, 2, 4, 16, 5000, Matrix::cauchy, {{{0}, 0}, {{0, 1}, 0}, {{0, 2}, 0}}},
        DecodeCase{"w_1_xor", 2, 1, 1, 8, 9000, Matrix::ones, {{{0}, 0}, {{1}, 0}, {{2}, 0}}},
        DecodeCase{"w_32", 3, 2, 32, 8, 4100, Matrix::cauchy, {{{0, 1}, 0}, {{2, 4}, 0}}},
        DecodeCase{"packetsize_24_w_3", 5, 2, 3, 24, 4097, Matrix::cauchy, {{{1, 4}, 0}, {{5, 6}, 0}}},
        DecodeCase{"k_10_m_4", 10, 4, 8, 32, 1000, Matrix::cauchy,
                   {{{0, 3, 10, 12}, 0}, {{9, 8, 7, 6}, 0}, {{13, 11}, 0}}},
        DecodeCase{"entries_of_two", 4, 2, 4, 8, 300, Matrix::twos, {{{0, 1}, 0}, {{2, 5}, 0}, {{3, 4}, 0}}},
        DecodeCase{"singular_survivors", 4, 2, 4, 8, 100, Matrix::twin_coding_rows,
                   {{{0, 1}, -1}, {{0}, 0}, {{0, 4}, 0}}}),
    CaseName());

using GmDecodeDeathTest = ::testing::Test;

// Calls the gm decoder for k 4, m 2, w 8, losing device 0, on a context made
// for (k 4, m 2, w 8, packetsize 8).
[[noreturn]] void decode_call(int size, int packetsize, bool with_context = true)
{
    call_and_exit(vaskel::Engine::gm, vaskel::Direction::decode, 4, 2, 8, size, packetsize,
                  with_context ? Context::k4_m2_w8_p8 : Context::none, {0});
}

TEST_F(GmDecodeDeathTest, RefusesBeforeAnyGpuWork)
{
    // The threadsafe style runs the test binary afresh for each child. A plain fork would inherit
    // CUDA state from earlier tests, which a forked child cannot use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 12 is not a multiple of 8, and 1000 % (12 * 8) is 40, so both checks would fail. Expecting
    // this message fixes the order: packetsize comes first.
    EXPECT_EXIT(decode_call(1000, 12), ::testing::ExitedWithCode(1),
                "^jerasure_bitmatrix_decode - packetsize\\(12\\) is not divisible by sizeof\\(long\\)\n$");
    // Here the packetsize passes and 1000 % 64 = 40 fails. The anchors make the whole message
    // count, including its newline.
    EXPECT_EXIT(decode_call(1000, 8), ::testing::ExitedWithCode(1),
                "^jerasure_bitmatrix_decode - size\\(1000\\) % \\(packetsize\\(8\\)\\*w\\(8\\)\\)\\) != 0\n$");
    // Size 0 and packetsize 8 pass both divisibility checks, which leaves the missing context as
    // the reason to exit, even with nothing to decode.
    EXPECT_EXIT(decode_call(0, 8, false), ::testing::ExitedWithCode(1),
                "vaskel_cuda_gm_bitmatrix_decode: there is no GPU context");
}

}  // namespace
