// The sssm engine: its encoder against Jerasure and the gm encoder, its
// decoder against the original devices, and the limits of its schedule and
// block layout.
#include <gtest/gtest.h>

#include <algorithm>

#include "checks.h"
#include "engine_cases.h"

using namespace vaskel_test;

namespace {

class SssmEncode : public ::testing::TestWithParam<EngineGeometry> {};

TEST_P(SssmEncode, EqualsJerasureAndGm)
{
    expect_encode(vaskel_cuda_sssm_bitmatrix_encode, GetParam());
}

// Its own limits: stripes of 256 words (one a block), and schedules that
// fill the constant arrays; rows that are empty or full up to the
// terminator, the last of them the schedule's last row.
INSTANTIATE_TEST_SUITE_P(
    Geometries, SssmEncode,
    ::testing::ValuesIn(with_shared({{"stripe_256_words", 3, 2, 8, 256, 300, Matrix::random},
                                     {"k23_m4_w8_5920_entries_short_last_chunk", 23, 4, 8, 8, 4096 + 7, Matrix::cauchy},
                                     {"k23_m256_w1_exactly_6144_entries", 23, 256, 1, 8, 600, Matrix::random},
                                     {"empty_and_full_rows", 4, 2, 8, 16, 300, Matrix::edge_rows}})),
    CaseName());

class SssmDecode : public ::testing::TestWithParam<DecodeCase> {};

// The patterns of a case run one after another in one context: each call
// walks only its own schedule rows, whatever a longer schedule before it left
// in the constant arrays.
TEST_P(SssmDecode, GivesBackTheOriginalDevices)
{
    expect_decodes(vaskel_cuda_sssm_bitmatrix_decode, GetParam());
}

const ErasurePattern none{{}, 0};
INSTANTIATE_TEST_SUITE_P(
    Erasures, SssmDecode,
    ::testing::Values(
        DecodeCase{"six_chunks_short_last", 4, 2, 4, 8, 5 * 4096 + 1, Matrix::cauchy,
                   {{{1, 3}, 0},         // data
                    {{4, 5}, 0},         // coding
                    {{0, 5}, 0},         // both: coding device 1 from rebuilt data device 0
                    none,
                    {{1, 1, 4, 1}, 0},   // a repeated id counts once
                    {{0, 1, 5}, -1},     // m + 1
                    {{1, 6}, -1}}},      // an id past the devices
        DecodeCase{"stripe_64_words", 5, 3, 8, 64, 777, Matrix::cauchy, {{{7, 2, 5}, 0}, {{0}, 0}}},
        DecodeCase{"stripe_256_words", 3, 2, 8, 256, 300, Matrix::cauchy, {{{1, 3}, 0}, {{0, 1}, 0}}},
        DecodeCase{"exactly_m", 6, 4, 8, 16, 1000, Matrix::cauchy, {{{0, 2, 7, 9}, 0}, {{5, 4, 3, 2}, 0}}},
        DecodeCase{"k23_m4_w8_5920_entries", 23, 4, 8, 8, 4096 + 7, Matrix::cauchy,
                   {{{0, 5, 22, 25}, 0}, {{26}, 0}}},
        // 3 lost devices need 4632 entries, where the encoder's schedule
        // for this geometry would need 6176.
        DecodeCase{"k24_m4_w8_three_lost", 24, 4, 8, 8, 500, Matrix::cauchy, {{{3, 10, 26}, 0}, {{0}, 0}}},
        DecodeCase{"k_1", 1, 2, 4, 16, 3000, Matrix::cauchy, {{{0}, 0}, {{0, 2}, 0}, {{1, 2}, 0}}},
        DecodeCase{"singular", 4, 2, 4, 8, 100, Matrix::zero, {{{0}, -1}, {{4}, 0}}}),
    CaseName());

using SssmDeathTest = ::testing::Test;

// Each call is made on a context of its own parameters and refused before it
// could touch the (tiny) buffers it is given.
[[noreturn]] void encode_call(int k, int m, int w, int size, int packetsize)
{
    call_and_exit(vaskel::Engine::sssm, vaskel::Direction::encode, k, m, w, size, packetsize, Context::own);
}

[[noreturn]] void decode_call(int k, int m, int w, int size, int packetsize, std::vector<int> erasures)
{
    call_and_exit(vaskel::Engine::sssm, vaskel::Direction::decode, k, m, w, size, packetsize, Context::own,
                  std::move(erasures));
}

TEST_F(SssmDeathTest, EncoderRefusals)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(encode_call(4, 2, 8, 1000, 12), ::testing::ExitedWithCode(1),
                "^jerasure_bitmatrix_encode - packetsize\\(12\\) % sizeof\\(long\\) != 0\n$");
    EXPECT_EXIT(encode_call(4, 2, 8, 1000, 8), ::testing::ExitedWithCode(1),
                "^jerasure_bitmatrix_encode - size\\(1000\\) % \\(packetsize\\(8\\)\\*w\\(8\\)\\)\\) != 0\n$");
    EXPECT_EXIT(encode_call(24, 4, 8, 0, 8), ::testing::ExitedWithCode(1),
                "^vaskel_cuda_sssm_bitmatrix_encode: the schedule needs 6176 entries [^\n]*holds 6144\n$");
    EXPECT_EXIT(encode_call(23, 257, 1, 0, 8), ::testing::ExitedWithCode(1),
                "^vaskel_cuda_sssm_bitmatrix_encode: the schedule needs 6168 entries [^\n]*\n$");
    EXPECT_EXIT(encode_call(4, 2, 3, 0, 8), ::testing::ExitedWithCode(1),
                "^vaskel_cuda_sssm_bitmatrix_encode: w \\* packetsize is 24 bytes; it must divide 2048[^\n]*\n$");
    EXPECT_EXIT(encode_call(2, 1, 8, 0, 512), ::testing::ExitedWithCode(1),
                "^vaskel_cuda_sssm_bitmatrix_encode: w \\* packetsize is 4096 bytes; it must divide 2048[^\n]*\n$");
    EXPECT_EXIT(encode_call(25, 1, 1, 0, 8), ::testing::ExitedWithCode(1),
                "^vaskel_cuda_sssm_bitmatrix_encode: k \\* 2048 is 51200 bytes of shared memory per block; "
                "at most 49152 fit \\(k up to 24\\)\n$");
}

TEST_F(SssmDeathTest, DecoderRefusals)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(decode_call(4, 2, 8, 1000, 12, {0}), ::testing::ExitedWithCode(1),
                "^jerasure_bitmatrix_decode - packetsize\\(12\\) % sizeof\\(long\\) != 0\n$");
    EXPECT_EXIT(decode_call(4, 2, 8, 1000, 8, {0}), ::testing::ExitedWithCode(1),
                "^jerasure_bitmatrix_decode - size\\(1000\\) % \\(packetsize\\(8\\)\\*w\\(8\\)\\)\\) != 0\n$");
    // Four lost coding devices need no inversion, and 4 * 8 * 193 entries.
    EXPECT_EXIT(decode_call(24, 4, 8, 0, 8, {24, 25, 26, 27}), ::testing::ExitedWithCode(1),
                "^vaskel_cuda_sssm_bitmatrix_decode: the schedule needs 6176 entries [^\n]*\n$");
    EXPECT_EXIT(decode_call(4, 2, 3, 0, 8, {}), ::testing::ExitedWithCode(1),
                "^vaskel_cuda_sssm_bitmatrix_decode: w \\* packetsize is 24 bytes; it must divide 2048[^\n]*\n$");
    EXPECT_EXIT(decode_call(25, 1, 1, 0, 8, {}), ::testing::ExitedWithCode(1),
                "^vaskel_cuda_sssm_bitmatrix_decode: k \\* 2048 is 51200 bytes of shared memory per block[^\n]*\n$");
}

}  // namespace
