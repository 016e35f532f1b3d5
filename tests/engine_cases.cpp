/*
 * Supplies the engine suites with geometries, the bitmatrix each one calls for, and the calls that
 * death tests expect to be refused. An encode or decode case seeds a generator from its geometry,
 * draws the bitmatrix from it, and hands the same generator on for the device bytes, so a case
 * repeats exactly from run to run. The refused calls skip all that and use dummy buffers.
 */
#include "engine_cases.h"

#include "checks.h"

#include <algorithm>
#include <cstdlib>

namespace vaskel_test {

std::vector<int> geometry_bitmatrix(const EngineGeometry &g, std::mt19937 &rng)
{
    const size_t row = size_t(g.k) * g.w;
    // A Cauchy matrix needs k + m distinct points: w 4 has 16, enough for k 4, m 2, while w 1 has
    // 2, too few for k 2, m 1. From w 31 on the shift would leave int's range, so it is not
    // evaluated.
    const bool in_field = g.w >= 31 || g.k + g.m <= (1 << g.w);
    std::vector<int> bitmatrix;
    switch (g.matrix) {
    case Matrix::random: return random_bitmatrix(g.k, g.m, g.w, rng);
    case Matrix::zero: return std::vector<int>(row * g.m * g.w, 0);
    case Matrix::ones: return std::vector<int>(row * g.m * g.w, 1);
    case Matrix::twin_coding_rows:
        bitmatrix = cauchy_bitmatrix(g.k, g.m, g.w);
        // A coding device owns w bit-rows, so the first row * w entries are copied over the next;
        // this needs m of at least 2.
        std::copy_n(bitmatrix.begin(), row * g.w, bitmatrix.begin() + row * g.w);
        return bitmatrix;
    case Matrix::twos:
        if (!in_field) return random_bitmatrix(g.k, g.m, g.w, rng, true);
        bitmatrix = cauchy_bitmatrix(g.k, g.m, g.w);
        // Doubles about half of the set entries; zeros stay zero.
        for (int &e : bitmatrix) e *= 1 + int(rng() & 1);
        return bitmatrix;
    case Matrix::cauchy:
    case Matrix::zero_row:
    case Matrix::edge_rows:
        // Beyond the 2^w points of the field there is no Cauchy matrix: a
        // random one serves the layouts those geometries test.
        bitmatrix = in_field ? cauchy_bitmatrix(g.k, g.m, g.w) : random_bitmatrix(g.k, g.m, g.w, rng);
        if (g.matrix != Matrix::cauchy) std::fill_n(bitmatrix.begin() + row, row, 0);
        if (g.matrix == Matrix::edge_rows) {
            // Written after the zero row, so w must be above 2 for bit-row 1 to stay empty: at w
            // 2, row w - 1 is that same row.
            std::fill_n(bitmatrix.begin() + (g.w - 1) * row, row, 1);
            std::fill_n(bitmatrix.end() - row, row, 1);
        }
        return bitmatrix;
    }
    return bitmatrix;
}

std::vector<EngineGeometry> shared_geometries()
{
    // The stripe counts are chosen around chunks of 4096: 8 * 4096 fills eight exactly, while 5 *
    // 4096 + 1 leaves a sixth chunk of one stripe, 32 bytes per device at w 4 and packetsize 8.
    return {
        {"size_0", 4, 2, 4, 8, 0, Matrix::cauchy},
        {"below_one_chunk", 5, 3, 8, 64, 777, Matrix::cauchy},
        {"exact_multiple_of_the_chunk", 3, 2, 4, 8, 8 * 4096, Matrix::cauchy},
        {"two_groups_short_last_chunk", 4, 3, 4, 8, 5 * 4096 + 1, Matrix::cauchy},
        {"k_1", 1, 3, 4, 16, 5000, Matrix::cauchy},
        {"w_1", 2, 1, 1, 8, 9000, Matrix::random},
        {"w_32", 2, 2, 32, 8, 1000, Matrix::cauchy},
        {"k_10_m_4", 10, 4, 8, 32, 1000, Matrix::cauchy},
        {"entries_of_two", 4, 2, 4, 8, 4200, Matrix::twos},
        {"row_without_a_set_bit", 4, 2, 8, 16, 300, Matrix::zero_row},
    };
}

std::vector<EngineGeometry> with_shared(const std::vector<EngineGeometry> &own)
{
    std::vector<EngineGeometry> all = shared_geometries();
    all.insert(all.end(), own.begin(), own.end());
    return all;
}

namespace {

// Packetsize and matrix kind do not enter the seed: k 4, m 2, w 4 with 0 stripes seeds with 4204
// whatever they are.
std::mt19937 seeded(const EngineGeometry &g) { return std::mt19937(unsigned(g.k * 1000 + g.m * 100 + g.w + g.stripes)); }

}  // namespace

void expect_encode(Encoder encoder, const EngineGeometry &g)
{
    std::mt19937 rng = seeded(g);
    std::vector<int> bitmatrix = geometry_bitmatrix(g, rng);
    expect_encode(encoder, g.k, g.m, g.w, bitmatrix, g.size(), g.packetsize, rng);
}

void expect_decodes(Decoder decoder, const DecodeCase &c)
{
    std::mt19937 rng = seeded(c.g);
    std::vector<int> bitmatrix = geometry_bitmatrix(c.g, rng);
    expect_decodes(decoder, c.g.k, c.g.m, c.g.w, bitmatrix, c.g.size(), c.g.packetsize, rng, c.patterns);
}

void call_and_exit(vaskel::Engine engine, vaskel::Direction direction, int k, int m, int w, int size,
                   int packetsize, Context context, std::vector<int> lost)
{
    // The bitmatrix is read only by a call that goes ahead; no refused one does.
    std::vector<int> bitmatrix(size_t(64) * 64, 1);
    if (context == Context::own) vaskel_cuda_init(k, m, w, packetsize, bitmatrix.data());
    if (context == Context::k4_m2_w8_p8) vaskel_cuda_init(4, 2, 8, 8, bitmatrix.data());
    static char device[64];
    // All 64 pointers name the same 64 bytes. A decode takes the first 32 as data devices and the
    // rest as coding devices.
    std::vector<char *> devices(64, device);
    lost.push_back(-1);
    using Encoder = void (*)(int, int, int, int *, char **, char **, int, int);
    using Decoder = int (*)(int, int, int, int *, int, int *, char **, char **, int, int);
    const Encoder encoders[] = {vaskel_cuda_gm_bitmatrix_encode, vaskel_cuda_sm_bitmatrix_encode,
                                vaskel_cuda_sssm_bitmatrix_encode};
    const Decoder decoders[] = {vaskel_cuda_gm_bitmatrix_decode, vaskel_cuda_sm_bitmatrix_decode,
                                vaskel_cuda_sssm_bitmatrix_decode};
    // The engine's value indexes both tables, so their order must follow the enumerators of
    // vaskel::Engine.
    const int e = static_cast<int>(engine);
    if (direction == vaskel::Direction::encode)
        encoders[e](k, m, w, bitmatrix.data(), devices.data(), devices.data(), size, packetsize);
    else
        decoders[e](k, m, w, bitmatrix.data(), 0, lost.data(), devices.data(), devices.data() + 32, size,
                    packetsize);
    // Reached only if the call came back, so status 0 tells the death test that nothing was
    // refused.
    std::exit(0);
}

}  // namespace vaskel_test
