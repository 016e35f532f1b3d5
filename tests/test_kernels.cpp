// The all-devices encode kernels (*_encode_with_m_dotprod_kernel), which no
// encoder launches: one launch computes every coding device of a chunk. They
// are launched here straight on the CPU device, the way the Chunk pipeline
// launches the per-device kernels, and checked against Jerasure, against the
// same engine's per-device encode, and for the bytes they must leave alone.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "gpu/context.h"
#include "gpu/engine_calls.h"
#include "pipeline/pipelines.h"
#include "gpu/runtime_check.h"
#include "support.h"
#include "vaskel_gm/gm_kernels.h"
#include "vaskel_sm/sm_kernels.h"
#include "vaskel_sssm/sssm_kernels.h"

namespace vaskel {
namespace cpu_device {

namespace {

using vaskel_test::Devices;

// The context is always made for this many coding devices, so that a kernel
// launched with fewer shows when it writes a block past its m.
constexpr int kContextM = 3;
constexpr int kDataDevices = 3;

struct Engine {
    const char *name;
    vaskel_test::Encoder encode;  // the per-device encoder of the engine
    EncodeKernel with_m;          // (k, m, w, data, coding, size, work_size, packetsize, L)
    bool staged;                  // k tiles of shared memory a block, and masks or schedule left by encode
};

const Engine kGm{"gm", gm_encode, gm_bitmatrix_encode_with_m_dotprod_kernel, false};
const Engine kSm{"sm", sm_encode, sm_bitmatrix_encode_with_m_dotprod_kernel, true};
const Engine kSssm{"sssm", sssm_encode, sssm_bitmatrix_encode_with_m_dotprod_kernel, true};

struct Case {
    const Engine *engine;
    int m, w, packetsize;
    int stripes;  // work_size in stripes; 0 for the full chunk
};

std::string name(const Case &c)
{
    return std::string(c.engine->name) + "_w" + std::to_string(c.w) + "_p" + std::to_string(c.packetsize) + "_m" +
           std::to_string(c.m) + (c.stripes ? "_short" : "_full");
}

void PrintTo(const Case &c, std::ostream *os) { *os << name(c); }

// Page-locked host memory of the CPU device this test links.
class HostBytes {
public:
    explicit HostBytes(size_t bytes) { check(cudaMallocHost(reinterpret_cast<void **>(&p_), bytes), "cudaMallocHost"); }
    ~HostBytes() { check(cudaFreeHost(p_), "cudaFreeHost"); }
    HostBytes(const HostBytes &) = delete;
    HostBytes &operator=(const HostBytes &) = delete;
    char *get() const { return p_; }

private:
    char *p_ = nullptr;
};

// The first offset where a and b differ over n bytes, or -1.
long first_difference(const char *a, const char *b, size_t n)
{
    if (std::memcmp(a, b, n) == 0) return -1;
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return long(i);
    return -1;
}

class WithMKernel : public ::testing::TestWithParam<Case> {};

TEST_P(WithMKernel, EncodesEveryCodingDeviceAndNothingElse)
{
    const Case &c = GetParam();
    const Engine &engine = *c.engine;
    const int k = kDataDevices, m = c.m, w = c.w, packetsize = c.packetsize;
    const int stripe = w * packetsize, chunk = vaskel::chunk_geometry(w, packetsize, 0).chunk;
    const int work_size = c.stripes ? c.stripes * stripe : chunk;
    const size_t data_bytes = size_t(k) * chunk, coding_bytes = size_t(kContextM) * chunk;

    std::mt19937 rng(unsigned(m * 100000 + w * 1000 + packetsize + work_size));
    std::vector<int> bitmatrix = vaskel_test::random_bitmatrix(k, m, w, rng, /*twos=*/true);
    Devices data = vaskel_test::random_devices(k, chunk, rng);
    const std::vector<char> prior = vaskel_test::random_bytes(coding_bytes, rng);  // the coding buffer before

    context_init(k, kContextM, w, packetsize);
    HostBytes staged_data(data_bytes), staged_coding(coding_bytes), kernel_data(data_bytes),
        kernel_coding(coding_bytes);
    for (int j = 0; j < k; ++j) std::memcpy(staged_data.get() + size_t(j) * chunk, data[j].data(), chunk);

    // The engine's own encode of this one chunk; for sm and sssm it also
    // leaves the masks or the schedule of this bitmatrix in constant memory.
    char *ds = staged_data.get(), *cs = staged_coding.get();
    engine.encode(k, m, w, bitmatrix.data(), &ds, &cs, work_size, packetsize);

    check(cudaMemcpy(dev_data[0], staged_data.get(), data_bytes, cudaMemcpyHostToDevice), "cudaMemcpy (data)");
    check(cudaMemcpy(dev_coding[0], prior.data(), coding_bytes, cudaMemcpyHostToDevice), "cudaMemcpy (coding)");
    {
        // gm reads the bitmatrix through tex_bitmatrix, as during gm_encode.
        std::optional<BoundBitmatrix> bound;
        if (!engine.staged) bound.emplace(bitmatrix.data(), bitmatrix.size());
        const size_t shared_bytes = engine.staged ? size_t(k) * kStagedBlockBytes : 0;
        const unsigned blocks = word_blocks(ChunkGeometry{stripe, chunk, 1, 0});
        check(launch_kernel(engine.with_m, dim3(blocks), dim3(kThreadsPerBlock), shared_bytes, streams[0], k, m, w,
                            dev_data[0], dev_coding[0], chunk, work_size, packetsize, packetsize / 8),
              "kernel launch");
        check(cudaGetLastError(), "kernel launch");
        check(cudaStreamSynchronize(streams[0]), "cudaStreamSynchronize");
    }
    check(cudaMemcpy(kernel_coding.get(), dev_coding[0], coding_bytes, cudaMemcpyDeviceToHost), "cudaMemcpy");
    check(cudaMemcpy(kernel_data.get(), dev_data[0], data_bytes, cudaMemcpyDeviceToHost), "cudaMemcpy");
    context_cleanup();

    for (auto &device : data) device.resize(size_t(work_size));
    const Devices expected = vaskel_test::jerasure_encode(k, m, w, bitmatrix, data, work_size, packetsize);
    for (int i = 0; i < kContextM; ++i) {
        SCOPED_TRACE("coding device " + std::to_string(i));
        const char *got = kernel_coding.get() + size_t(i) * chunk;
        const char *was = prior.data() + size_t(i) * chunk;
        const int coded = i < m ? work_size : 0;
        if (i < m) {
            EXPECT_EQ(first_difference(got, expected[i].data(), coded), -1) << "differs from Jerasure's at this byte";
            EXPECT_EQ(first_difference(got, staged_coding.get() + size_t(i) * chunk, coded), -1)
                << "differs from the per-device encode at this byte";
        }
        EXPECT_EQ(first_difference(got + coded, was + coded, size_t(chunk - coded)), -1)
            << "changed, counted from byte " << coded << ", where the bytes the kernel must not write begin";
    }
    EXPECT_EQ(first_difference(kernel_data.get(), staged_data.get(), data_bytes), -1) << "the data chunk changed";
}

// Full chunks, and a short last chunk of 1001 stripes that ends inside a
// block of 256 words (for sm and sssm, inside one of their staged blocks).
std::vector<Case> cases()
{
    struct Shape {
        const Engine *engine;
        int w, packetsize;
    };
    const Shape shapes[] = {{&kGm, 4, 8},  {&kGm, 8, 64},  {&kGm, 3, 24},  // stripes of 9 words cross blocks
                            {&kSm, 4, 8},  {&kSm, 8, 64},  {&kSssm, 4, 8}, {&kSssm, 8, 64}};
    std::vector<Case> all;
    for (const Shape &s : shapes)
        for (int m : {1, 3})
            for (int stripes : {0, 1001}) all.push_back(Case{s.engine, m, s.w, s.packetsize, stripes});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Engines, WithMKernel, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) { return name(info.param); });

}  // namespace
}  // namespace cpu_device
}  // namespace vaskel
