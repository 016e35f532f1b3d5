// The gm encoder against jerasure_bitmatrix_encode, its refusals, and the
// host helpers that feed it.
#include <gtest/gtest.h>

#include <cstring>

#include "engine_cases.h"

using namespace vaskel_test;

namespace {

// Encodes random data through the gm entry point and compares the coding bytes with expected ones,
// over a list of geometries and over two small cases whose answer can be written down by hand. An
// encode needs a context initialised for the same parameters and cleaned up afterwards, so the
// hand-made cases do both on each pass. The refusal cases each run in a child process, because the
// call under test ends by exiting. The last tests check size rounding, splitting and host
// allocation without encoding anything.
class GmEncode : public ::testing::TestWithParam<EngineGeometry> {};

TEST_P(GmEncode, EqualsJerasure)
{
    expect_encode(vaskel_cuda_gm_bitmatrix_encode, GetParam());
}

// gm takes any stripe: ones that cross its blocks of 256 threads, and
// packets of a word count that is no power of two.
INSTANTIATE_TEST_SUITE_P(
    Geometries, GmEncode,
    ::testing::ValuesIn(with_shared({{"one_chunk", 3, 2, 4, 8, 4096, Matrix::cauchy},
                                     {"nine_chunks_three_groups", 2, 2, 4, 8, 9 * 4096 - 5, Matrix::random},
                                     {"w_32_k_3", 3, 2, 32, 8, 4100, Matrix::cauchy},
                                     {"packetsize_not_power_of_two", 5, 2, 3, 24, 4097, Matrix::random},
                                     {"w_5_stripes_of_5_words", 4, 2, 5, 8, 3000, Matrix::cauchy}})),
    CaseName());

TEST(GmEncode, XorAndCopyExamples)
{
    // k 2, m 1, w 1, bitmatrix 1 1: the coding device is the XOR of the data.
    // k 1, m 1, w 1, bitmatrix 1: it is a copy.
    std::mt19937 rng(7);
    const int size = 3 * 8 * 4096 + 64;
    for (int k : {1, 2}) {
        // With m and w both 1 the bitmatrix has k * m * w * w = k entries, so all ones selects
        // each data device once.
        std::vector<int> bitmatrix(k, 1);
        Devices data = random_devices(k, size, rng);
        vaskel_cuda_init(k, 1, 1, 8, bitmatrix.data());
        Devices coding = encode_with(vaskel_cuda_gm_bitmatrix_encode, k, 1, 1, bitmatrix, data, size, 8);
        vaskel_cuda_cleanup();
        std::vector<char> expected = data[0];
        if (k == 2)
            for (int b = 0; b < size; ++b) expected[b] ^= data[1][b];
        EXPECT_TRUE(coding[0] == expected) << "k " << k;
    }
}

using GmEncodeDeathTest = ::testing::Test;

// Refusals of the parameters come before the context is looked at.
TEST_F(GmEncodeDeathTest, RefusesBeforeAnyGpuWork)
{
    // This style starts the test binary afresh for each death test instead of continuing in a bare
    // fork, which is unreliable once the process has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto encode_call = [](int k, int m, int w, int size, int packetsize, Context context = Context::none) {
        call_and_exit(vaskel::Engine::gm, vaskel::Direction::encode, k, m, w, size, packetsize, context);
    };
    // 1000 is not a multiple of 12 * 8 = 96 either, so this also pins the order: packetsize is
    // checked before size.
    EXPECT_EXIT(encode_call(4, 2, 8, 1000, 12), ::testing::ExitedWithCode(1),
                "^jerasure_bitmatrix_encode - packetsize\\(12\\) is not divisible by sizeof\\(long\\)\n$");
    // 1000 % 64 is 40.
    EXPECT_EXIT(encode_call(4, 2, 8, 1000, 8), ::testing::ExitedWithCode(1),
                "^jerasure_bitmatrix_encode - size\\(1000\\) % \\(packetsize\\(8\\)\\*w\\(8\\)\\)\\) != 0\n$");
    EXPECT_EXIT(encode_call(4, 2, 0, 0, 8), ::testing::ExitedWithCode(1), "w \\* packetsize is 0; it must be positive");
    // -64 % 64 is 0, so the divisibility check alone would let this size through.
    EXPECT_EXIT(encode_call(4, 2, 8, -64, 8), ::testing::ExitedWithCode(1), "size is -64; it must not be negative");
    // 2^31 bytes and more, never formed in 32 bits
    EXPECT_EXIT(encode_call(4, 2, 32, 0, 65536 / 4 * 8), ::testing::ExitedWithCode(1), "chunk .* below 2\\^31");
    EXPECT_EXIT(encode_call(300, 2, 8, 0, 256), ::testing::ExitedWithCode(1), "k \\* chunk is .* below 2\\^31");
    // The size is 2^29 and fits an int, but 4 data devices of it make exactly 2^31, the first
    // total over the limit.
    EXPECT_EXIT(encode_call(4, 2, 8, 8 * 8 * 4096 * 2048, 8), ::testing::ExitedWithCode(1),
                "vaskel_cuda_gm_bitmatrix_encode: .*staging buffer .* below 2\\^31");
    // These parameters are all acceptable, which leaves the absent context as the reason to
    // refuse.
    EXPECT_EXIT(encode_call(4, 2, 8, 0, 8), ::testing::ExitedWithCode(1), "no GPU context");
    EXPECT_EXIT(encode_call(5, 2, 8, 0, 8, Context::k4_m2_w8_p8), ::testing::ExitedWithCode(1),
                "context was made for k 4, m 2");
}

TEST(HostBuffers, RoundUpToNearestValue)
{
    EXPECT_EQ(roundUpToNearestValue(1000, 8), 1000);
    EXPECT_EQ(roundUpToNearestValue(1001, 8), 1008);
    EXPECT_EQ(roundUpToNearestValue(0, 8), 0);
    EXPECT_EQ(roundUpToNearestValue(int64_t(1) << 33, 8), int64_t(1) << 33);
    EXPECT_EQ(roundUpToNearestValue((int64_t(1) << 31) + 1, 2048), (int64_t(1) << 31) + 2048);
    // the next multiple would not fit: saturates rather than wrap negative
    EXPECT_EQ(roundUpToNearestValue(INT64_MAX, 8), INT64_MAX);
    EXPECT_EQ(roundUpToNearestValue(INT64_MAX - 3, 8), INT64_MAX);
    // INT64_MAX - 7 is 2^63 - 8, itself a multiple of 8, so it must come back unchanged and not
    // saturate.
    EXPECT_EQ(roundUpToNearestValue(INT64_MAX - 7, 8), INT64_MAX - 7);
    EXPECT_EQ(roundUpToNearestValue(INT64_MAX, 1), INT64_MAX);
}

TEST(HostBuffers, PaddingZeroAndSplitData)
{
    struct Case {
        int64_t size;
        int k, w, packetsize;
        int64_t per_device;
    };
    std::mt19937 rng(3);
    // In the first case 1000000 / 4 is 250000 bytes a device, rounded up to 123 stripes of 8 * 256
    // bytes, 251904. In the last, 5 bytes over 7 devices still give each a whole stripe of 8, so
    // bytes 5 to 55 are padding.
    for (const Case &c : {Case{1000000, 4, 8, 256, 251904}, Case{4 * 8 * 256 * 3, 4, 8, 256, 8 * 256 * 3},
                          Case{0, 3, 8, 256, 0}, Case{5, 7, 1, 8, 8}}) {
        std::vector<char> input = random_bytes(size_t(c.size), rng);
        char **devices = nullptr;
        int64_t per_device = -1;
        paddingZeroAndSplitData(input.data(), c.size, c.k, c.w, c.packetsize, &devices, &per_device);
        ASSERT_EQ(per_device, c.per_device) << "size " << c.size;
        // The devices lie end to end in one allocation, which is why the checks below index past
        // devices[0] and only that pointer goes to freeHost.
        for (int i = 0; i < c.k; ++i) EXPECT_EQ(devices[i], devices[0] + i * per_device);
        if (c.size) { EXPECT_EQ(std::memcmp(devices[0], input.data(), size_t(c.size)), 0); }
        for (int64_t b = c.size; b < c.k * per_device; ++b) ASSERT_EQ(devices[0][b], 0) << "byte " << b;
        freeHost(devices[0], 0);
        free(devices);
    }
}

TEST(HostBuffers, HeapAndPageLockedKinds)
{
    for (int kind : {0, 1}) {
        for (bool wc : {false, true}) {
            void *p = nullptr;
            ASSERT_EQ(mallocHost(&p, 4096, kind, wc), 0);
            ASSERT_NE(p, nullptr);
            std::memset(p, 1, 4096);
            EXPECT_EQ(freeHost(p, kind), 0);
        }
    }
}

}  // namespace
