// The sm engine against jerasure_bitmatrix_encode and the gm engine: encodes
// and decodes over the geometries its block layout takes, its masks from one
// call to the next, and its refusals.
#include <gtest/gtest.h>

#include "checks.h"
#include "engine_cases.h"

using namespace vaskel_test;

namespace {

class SmEncode : public ::testing::TestWithParam<EngineGeometry> {};

TEST_P(SmEncode, EqualsJerasureAndGm)
{
    expect_encode(vaskel_cuda_sm_bitmatrix_encode, GetParam());
}

// Its own limits: stripes of S = w * packetsize / 8 words dividing a block
// of 256 threads, the mask array, the shared memory of k tiles.
INSTANTIATE_TEST_SUITE_P(
    Geometries, SmEncode,
    ::testing::ValuesIn(with_shared({{"stripes_of_256_words", 3, 2, 32, 64, 300, Matrix::cauchy},
                                     {"constant_array_filled_exactly", 6, 2, 32, 64, 130, Matrix::cauchy},
                                     {"stripes_of_1_word", 2, 2, 1, 8, 9000, Matrix::twos},
                                     {"one_packet_a_block", 2, 1, 1, 2048, 600, Matrix::cauchy},
                                     {"w_16", 3, 2, 16, 16, 1000, Matrix::cauchy},
                                     {"k_24_all_shared_memory", 24, 2, 4, 8, 500, Matrix::cauchy},
                                     // w beyond 32: no unrolled word size; the masks fill the array too
                                     {"w_64", 1, 3, 64, 8, 700, Matrix::random}})),
    CaseName());

class SmDecode : public ::testing::TestWithParam<DecodeCase> {};

// The patterns of a case run one after another in one context, so each must
// use its own masks, whatever the one before left in the constant array.
TEST_P(SmDecode, GivesBackTheOriginalDevices)
{
    expect_decodes(vaskel_cuda_sm_bitmatrix_decode, GetParam());
}

const ErasurePattern none{{}, 0};
INSTANTIATE_TEST_SUITE_P(
    Geometries, SmDecode,
    ::testing::Values(
        DecodeCase{{"stripes_of_4_words_two_groups_short_last", 4, 3, 4, 8, 5 * 4096 + 1, Matrix::cauchy},
                   erasure_kinds_k4_m3()},
        DecodeCase{{"stripes_of_64_words_single_short_chunk", 5, 3, 8, 64, 777, Matrix::cauchy},
                   {{{4, 6, 7}, 0}, {{0, 1, 2}, 0}, {{5, 7}, 0}, {{0, 1, 5, 6}, -1}}},
        DecodeCase{{"stripes_of_256_words", 3, 2, 32, 64, 300, Matrix::cauchy},
                   {{{0, 4}, 0}, {{1, 2}, 0}, {{3}, 0}}},
        DecodeCase{{"constant_array_filled_exactly", 6, 2, 32, 64, 130, Matrix::cauchy},
                   {{{2, 7}, 0}, {{0, 5}, 0}, {{6, 7}, 0}, {{1, 2, 3}, -1}}},
        DecodeCase{{"entries_of_two", 3, 2, 4, 8, 4200, Matrix::twos},
                   {{{0, 1}, 0}, {{2, 4}, 0}, {{3, 4}, 0}}},
        DecodeCase{{"size_0", 3, 2, 4, 8, 0, Matrix::cauchy}, {none, {{1, 3}, 0}}},
        DecodeCase{{"exact_multiple_of_the_chunk", 3, 2, 4, 8, 4 * 4096, Matrix::cauchy},
                   {{{1, 2}, 0}, {{0, 4}, 0}}},
        DecodeCase{{"k_10_m_4", 10, 4, 8, 32, 1000, Matrix::cauchy},
                   {{{0, 3, 10, 12}, 0}, {{9, 8, 7, 6}, 0}, {{13, 11}, 0}, {{0, 1, 2, 3, 4}, -1}}}),
    CaseName());

// The constant array holds one call's masks at a time: an encode right after
// a decode, and a decode right after an encode, must each upload their own.
// Both decodes rebuild data devices, whose masks (the inverse) differ from
// every bitmatrix row.
TEST(SmMasks, EachCallUsesItsOwnMasks)
{
    const int k = 4, m = 2, w = 8, packetsize = 8, size = 3 * w * packetsize * vaskel::kStripesPerChunk + 64;
    std::mt19937 rng(5);
    std::vector<int> bitmatrix = cauchy_bitmatrix(k, m, w);
    const Devices original = encoded_devices(k, m, w, bitmatrix, size, packetsize, rng);
    const Devices data(original.begin(), original.begin() + k);

    vaskel_cuda_init(k, m, w, packetsize, bitmatrix.data());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        expect_coding_of_jerasure_and_gm(vaskel_cuda_sm_bitmatrix_encode, k, m, w, bitmatrix, data, size, packetsize);
        expect_decode(vaskel_cuda_sm_bitmatrix_decode, k, m, w, bitmatrix, original, size, packetsize,
                      {{0, 2 + round}, 0});
    }
    vaskel_cuda_cleanup();
}

using SmDeathTest = ::testing::Test;

// Calls the sm encoder or decoder with no GPU context and with more devices
// lost than can be rebuilt: every refusal must come before the context is
// looked for, and so before any GPU work and before the erasures.
[[noreturn]] void sm_call(bool decode, int k, int m, int w, int size, int packetsize)
{
    call_and_exit(vaskel::Engine::sm, decode ? vaskel::Direction::decode : vaskel::Direction::encode, k, m, w, size,
                  packetsize, Context::none, {0, 1, 2, 3, 4, 5, 6, 7});
}

TEST_F(SmDeathTest, RefusesBeforeAnyGpuWork)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool decode : {false, true}) {
        const std::string call = decode ? "decode" : "encode";
        const std::string entry = "^vaskel_cuda_sm_bitmatrix_" + call + ": ";
        SCOPED_TRACE(call);
        EXPECT_EXIT(sm_call(decode, 4, 2, 8, 1000, 12), ::testing::ExitedWithCode(1),
                    "^jerasure_bitmatrix_" + call + " - packetsize\\(12\\) % sizeof\\(long\\) != 0\n$");
        EXPECT_EXIT(
            sm_call(decode, 4, 2, 8, 1000, 8), ::testing::ExitedWithCode(1),
            "^jerasure_bitmatrix_" + call + " - size\\(1000\\) % \\(packetsize\\(8\\)\\*w\\(8\\)\\)\\) != 0\n$");
        // 7 * 2 * 32 * 32 = 14336 masks, one row block past the array
        EXPECT_EXIT(sm_call(decode, 7, 2, 32, 0, 64), ::testing::ExitedWithCode(1),
                    entry + "m\\*w\\*k\\*w is 14336; .* at most 12288 .*\n$");
        // a stripe of 24 bytes: blocks of 256 words would split stripes
        EXPECT_EXIT(sm_call(decode, 4, 2, 3, 0, 8), ::testing::ExitedWithCode(1),
                    entry + "w \\* packetsize is 24 bytes; it must divide 2048.*\n$");
        // 25 * 2048 bytes of shared memory per block
        EXPECT_EXIT(sm_call(decode, 25, 1, 1, 0, 8), ::testing::ExitedWithCode(1),
                    entry + "k \\* 2048 is 51200 bytes of shared memory per block; "
                            "at most 49152 fit \\(k up to 24\\)\n$");
    }
    // The encoder and decoder share the limit checks: the rarer cases once.
    EXPECT_EXIT(sm_call(false, 2, 1, 8, 0, 512), ::testing::ExitedWithCode(1),
                "^vaskel_cuda_sm_bitmatrix_encode: w \\* packetsize is 4096 bytes; it must divide 2048.*\n$");
    // Negative w and packetsize pass the packetsize and size checks with a positive stripe.
    EXPECT_EXIT(sm_call(true, 4, 2, -1, 0, -8), ::testing::ExitedWithCode(1),
                "^vaskel_cuda_sm_bitmatrix_decode: w \\(-1\\) and packetsize \\(-8\\) must be positive\n$");
}

}  // namespace
