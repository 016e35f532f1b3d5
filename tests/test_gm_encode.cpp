// The gm encoder against jerasure_bitmatrix_encode, its refusals, and the
// host helpers that feed it.
#include <gtest/gtest.h>

#include <cstring>

#include "support.h"

using namespace vaskel_test;

namespace {

struct Geometry {
    const char *name;
    int k, m, w, packetsize;
    int stripes;  // bytes per device = stripes * w * packetsize
    enum { cauchy, random, zero_row, twos } matrix;
};

std::ostream &operator<<(std::ostream &os, const Geometry &g) { return os << g.name; }

class GmEncode : public ::testing::TestWithParam<Geometry> {};

TEST_P(GmEncode, EqualsJerasure)
{
    const Geometry &g = GetParam();
    std::mt19937 rng(g.k * 1000 + g.m * 100 + g.w);
    std::vector<int> bitmatrix;
    switch (g.matrix) {
    case Geometry::cauchy: bitmatrix = cauchy_bitmatrix(g.k, g.m, g.w); break;
    case Geometry::random: bitmatrix = random_bitmatrix(g.k, g.m, g.w, rng); break;
    case Geometry::twos: bitmatrix = random_bitmatrix(g.k, g.m, g.w, rng, true); break;
    case Geometry::zero_row:
        bitmatrix = cauchy_bitmatrix(g.k, g.m, g.w);
        // bit-row 1 of coding device 0 takes no data bit at all
        std::fill_n(bitmatrix.begin() + g.k * g.w, g.k * g.w, 0);
        break;
    }
    const int size = g.stripes * g.w * g.packetsize;
    Devices data = random_devices(g.k, size, rng);
    vaskel_cuda_init(g.k, g.m, g.w, g.packetsize, bitmatrix.data());
    Devices coding = encode_with(vaskel_cuda_gm_bitmatrix_encode, g.k, g.m, g.w, bitmatrix, data, size, g.packetsize);
    vaskel_cuda_cleanup();
    Devices expected = jerasure_encode(g.k, g.m, g.w, bitmatrix, data, size, g.packetsize);
    for (int i = 0; i < g.m; ++i) EXPECT_TRUE(coding[i] == expected[i]) << "coding device " << i;
    if (g.matrix == Geometry::zero_row) {
        const int stripe = g.w * g.packetsize;
        for (int s = 0; s < g.stripes; ++s)
            for (int b = 0; b < g.packetsize; ++b) ASSERT_EQ(coding[0][s * stripe + g.packetsize + b], 0);
    }
}

// Chunks are 4096 stripes; w 4 and packetsize 8 make them 128 KiB, so many
// chunks and chunk groups cost little memory.
INSTANTIATE_TEST_SUITE_P(
    Geometries, GmEncode,
    ::testing::Values(Geometry{"size_0", 4, 2, 4, 8, 0, Geometry::cauchy},
                      Geometry{"below_one_chunk", 4, 2, 8, 64, 777, Geometry::cauchy},
                      Geometry{"one_chunk", 3, 2, 4, 8, 4096, Geometry::cauchy},
                      Geometry{"five_chunks", 4, 3, 4, 8, 5 * 4096, Geometry::cauchy},
                      Geometry{"five_chunks_and_a_stripe", 4, 2, 4, 8, 5 * 4096 + 1, Geometry::cauchy},
                      Geometry{"nine_chunks_three_groups", 2, 2, 4, 8, 9 * 4096 - 5, Geometry::random},
                      Geometry{"k_1", 1, 3, 4, 16, 5000, Geometry::cauchy},
                      Geometry{"w_1", 2, 1, 1, 8, 9000, Geometry::random},
                      Geometry{"w_32", 3, 2, 32, 8, 4100, Geometry::cauchy},
                      Geometry{"packetsize_not_power_of_two", 5, 2, 3, 24, 4097, Geometry::random},
                      Geometry{"zero_row", 4, 2, 8, 16, 300, Geometry::zero_row},
                      Geometry{"entries_of_two", 4, 2, 4, 8, 4200, Geometry::twos}),
    [](const ::testing::TestParamInfo<Geometry> &info) { return std::string(info.param.name); });

TEST(GmEncode, XorAndCopyExamples)
{
    // k 2, m 1, w 1, bitmatrix 1 1: the coding device is the XOR of the data.
    // k 1, m 1, w 1, bitmatrix 1: it is a copy.
    std::mt19937 rng(7);
    const int size = 3 * 8 * 4096 + 64;
    for (int k : {1, 2}) {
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

// Calls the gm encoder, on a context made for (k 4, m 2, w 8, packetsize 8)
// when asked; refusals of the parameters come before the context is looked at.
void encode_call(int k, int m, int w, int size, int packetsize, bool with_context = false)
{
    std::vector<int> bitmatrix(size_t(8) * 8 * 8 * 8, 1);
    if (with_context) vaskel_cuda_init(4, 2, 8, 8, bitmatrix.data());
    static char staging[16];
    char *d = staging, *c = staging;
    vaskel_cuda_gm_bitmatrix_encode(k, m, w, bitmatrix.data(), &d, &c, size, packetsize);
    std::exit(0);
}

TEST_F(GmEncodeDeathTest, RefusesBeforeAnyGpuWork)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(encode_call(4, 2, 8, 1000, 12), ::testing::ExitedWithCode(1),
                "^jerasure_bitmatrix_encode - packetsize\\(12\\) is not divisible by sizeof\\(long\\)\n$");
    EXPECT_EXIT(encode_call(4, 2, 8, 1000, 8), ::testing::ExitedWithCode(1),
                "^jerasure_bitmatrix_encode - size\\(1000\\) % \\(packetsize\\(8\\)\\*w\\(8\\)\\)\\) != 0\n$");
    EXPECT_EXIT(encode_call(4, 2, 0, 0, 8), ::testing::ExitedWithCode(1), "w \\* packetsize is 0; it must be positive");
    EXPECT_EXIT(encode_call(4, 2, 8, -64, 8), ::testing::ExitedWithCode(1), "size is -64; it must not be negative");
    // 2^31 bytes and more, never formed in 32 bits
    EXPECT_EXIT(encode_call(4, 2, 32, 0, 65536 / 4 * 8), ::testing::ExitedWithCode(1), "chunk .* below 2\\^31");
    EXPECT_EXIT(encode_call(300, 2, 8, 0, 256), ::testing::ExitedWithCode(1), "k \\* chunk is .* below 2\\^31");
    EXPECT_EXIT(encode_call(4, 2, 8, 8 * 8 * 4096 * 2048, 8), ::testing::ExitedWithCode(1),
                "vaskel_cuda_gm_bitmatrix_encode: .*staging buffer .* below 2\\^31");
    EXPECT_EXIT(encode_call(4, 2, 8, 0, 8), ::testing::ExitedWithCode(1), "no GPU context");
    EXPECT_EXIT(encode_call(5, 2, 8, 0, 8, true), ::testing::ExitedWithCode(1), "context was made for k 4, m 2");
}

// Calls an encoder on a context made for its parameters, with one of its
// arrays NULL: 0 bitmatrix, 1 data_ptrs, 2 data_ptrs[0], 3 coding_ptrs,
// 4 coding_ptrs[0].
void encode_with_null(Encoder encoder, int which)
{
    std::vector<int> bitmatrix = cauchy_bitmatrix(4, 2, 4);
    vaskel_cuda_init(4, 2, 4, 8, bitmatrix.data());
    StagingBuffers staging(4, 2, vaskel::chunk_geometry(4, 8, 4 * 8 * 64));
    char *data[1] = {which == 2 ? nullptr : staging.data};
    char *coding[1] = {which == 4 ? nullptr : staging.coding};
    encoder(4, 2, 4, which == 0 ? nullptr : bitmatrix.data(), which == 1 ? nullptr : data,
            which == 3 ? nullptr : coding, 4 * 8 * 64, 8);
    std::exit(0);
}

TEST_F(GmEncodeDeathTest, NullArraysAreRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // one shared check serves every engine and array; a case per array
    struct Case {
        Encoder encoder;
        int which;
        const char *said;
    };
    for (const Case &c :
         {Case{vaskel_cuda_gm_bitmatrix_encode, 0, "^vaskel_cuda_gm_bitmatrix_encode: bitmatrix is NULL\n$"},
          Case{vaskel_cuda_sm_bitmatrix_encode, 2, "^vaskel_cuda_sm_bitmatrix_encode: data_ptrs or data_ptrs"},
          Case{vaskel_cuda_sssm_bitmatrix_encode, 3, "^vaskel_cuda_sssm_bitmatrix_encode: coding_ptrs or"}})
        EXPECT_EXIT(encode_with_null(c.encoder, c.which), ::testing::ExitedWithCode(1), c.said) << "array " << c.which;
}

TEST_F(GmEncodeDeathTest, PaddingRefusesNullArraysAndHugeSizes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static char input[64];
    char **devices = nullptr;
    int64_t per_device = 0;
    EXPECT_EXIT(paddingZeroAndSplitData(nullptr, 64, 4, 4, 8, &devices, &per_device), ::testing::ExitedWithCode(1),
                "^paddingZeroAndSplitData: data, data_ptrs and size_per_split must not be NULL\n$");
    // the rounding of sizes near INT64_MAX must not wrap into a small block
    EXPECT_EXIT(paddingZeroAndSplitData(input, INT64_MAX, 4, 4, 8, &devices, &per_device),
                ::testing::ExitedWithCode(1), "size is 9223372036854775807 bytes; byte counts must stay below 2\\^31");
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
    for (const Case &c : {Case{1000000, 4, 8, 256, 251904}, Case{4 * 8 * 256 * 3, 4, 8, 256, 8 * 256 * 3},
                          Case{0, 3, 8, 256, 0}, Case{5, 7, 1, 8, 8}}) {
        std::vector<char> input = random_bytes(size_t(c.size), rng);
        char **devices = nullptr;
        int64_t per_device = -1;
        paddingZeroAndSplitData(input.data(), c.size, c.k, c.w, c.packetsize, &devices, &per_device);
        ASSERT_EQ(per_device, c.per_device) << "size " << c.size;
        for (int i = 0; i < c.k; ++i) EXPECT_EQ(devices[i], devices[0] + i * per_device);
        if (c.size) EXPECT_EQ(std::memcmp(devices[0], input.data(), size_t(c.size)), 0);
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
