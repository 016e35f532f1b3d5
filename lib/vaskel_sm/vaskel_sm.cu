// The shared-memory engine: the bitmatrix reaches the kernels as byte masks in
// constant memory (0xFF for a set entry), and every thread of a block stages
// its word of each source device in shared memory before any thread reads
// one, so an output word costs k*w shared reads with no branch on the matrix.
#include <cstring>

#include "gpu/engine_calls.h"
#include "pipeline/pipelines.h"
#include "pipeline/staged_block.h"
#include "gpu/runtime_check.h"
#include "sm_kernels.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

VASKEL_CONSTANT char CONST_DEV_BITMATRIX_CHAR[kMaskBytes];

namespace {

// A word size fixed at compile time, so that the innermost loop unrolls into
// straight AND/XOR; 0 stands for one known only at run time.
template <int W> struct WordSize {
    static constexpr int value = W;
};

// Runs f(WordSize<w>) for w up to 32, f(WordSize<0>) for any other (64 is
// the only one the limits leave).
template <class F> VASKEL_DEVICE_FN void with_word_size(int w, F &&f)
{
    switch (w) {
    case 1: f(WordSize<1>()); break;
    case 2: f(WordSize<2>()); break;
    case 4: f(WordSize<4>()); break;
    case 8: f(WordSize<8>()); break;
    case 16: f(WordSize<16>()); break;
    case 32: f(WordSize<32>()); break;
    default: f(WordSize<0>()); break;
    }
}

// One output word: over source j and bit-column y, the staged word of packet
// y at the thread's place (`words`, advancing a tile a source and
// words_per_packet a packet), ANDed with the sign-extended mask byte of the row. No branch
// depends on the matrix.
template <int W>
VASKEL_DEVICE_FN uint64_t staged_dot(const char *mask, const uint64_t *words, int k, int w,
                                    unsigned words_per_packet)
{
    const int width = W != 0 ? W : w;
    uint64_t acc = 0;
    for (int j = 0; j < k; ++j, words += kThreadsPerBlock, mask += width) {
        const uint64_t *word = words;
#ifdef __CUDA_ARCH__
// Eight at a time: fully unrolled, w 16 and 32 spill on sm_86 and sm_89
// under the 32-register cap of the all-devices kernel.
#pragma unroll 8
#endif
        for (int y = 0; y < width; ++y, word += words_per_packet)
            acc ^= *word & static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(mask[y])));
    }
    return acc;
}

// The row product of this engine: rows of r*(k*w) mask bytes.
struct MaskRows {
    template <class F>
    static VASKEL_DEVICE_FN void with_product(const StagedBlock &block, int k, int w, const F &f)
    {
        const unsigned words_per_packet = 1u << block.packet_shift;
        const int row_length = k * w;
        with_word_size(w, [&](auto word_size) {
            f([&](int row, unsigned word) {
                return staged_dot<decltype(word_size)::value>(CONST_DEV_BITMATRIX_CHAR + row * row_length,
                                                              block.tiles + word, k, w, words_per_packet);
            });
        });
    }
};

}  // namespace

VASKEL_KERNEL sm_bitmatrix_encode_dotprod_kernel(int k, int out_index, int w, char *data, char *coding, int size,
                                                 int work_size, int, int num_of_long_in_packet)
{
    staged_encode<MaskRows>(k, out_index, 1, w, data, coding, size, work_size, num_of_long_in_packet);
}

VASKEL_KERNEL sm_bitmatrix_encode_with_m_dotprod_kernel(int k, int m, int w, char *data, char *coding, int size,
                                                        int work_size, int, int num_of_long_in_packet)
{
    staged_encode<MaskRows>(k, 0, m, w, data, coding, size, work_size, num_of_long_in_packet);
}

VASKEL_KERNEL sm_bitmatrix_decode_data_dotprod_kernel(int k, int dest_id, int w, int bitmatrix_id, int *src_ids,
                                                      char *data, char *coding, int size, int work_size, int,
                                                      int num_of_long_in_packet)
{
    staged_decode<MaskRows>(k, w, bitmatrix_id, Survivors{src_ids, k, data, coding, size},
                            data + size_t(dest_id) * size, work_size, num_of_long_in_packet);
}

VASKEL_KERNEL sm_bitmatrix_decode_coding_dotprod_kernel(int k, int out_index, int w, int bitmatrix_id, char *data,
                                                        char *coding, int size, int work_size, int,
                                                        int num_of_long_in_packet)
{
    staged_decode<MaskRows>(k, w, bitmatrix_id, SlotDevices{data, size}, coding + size_t(out_index) * size,
                            work_size, num_of_long_in_packet);
}

namespace {

// The host side of CONST_DEV_BITMATRIX_CHAR: m*w*k*w bytes, which the
// call's checks let through only when they fit (a decode's lost devices
// fill at most m blocks of w rows).
class Masks {
public:
    Masks(int k, int m, int w) : bytes_(int64_t(m) * w * k * w)
    {
        // Rows no lost device takes are copied too; zero, not leftovers.
        std::memset(masks_, 0, sizeof masks_);
    }

    // Masks for `count` int entries from byte `first`: any non-zero entry
    // counts as set.
    void set(size_t first, const int *entries, size_t count)
    {
        for (size_t n = 0; n < count; ++n) masks_[first + n] = entries[n] ? char(0xFF) : char(0);
    }

    // Blocking, so every kernel of the call reads this call's masks.
    void upload() const
    {
        check(cudaMemcpyToSymbol(CONST_DEV_BITMATRIX_CHAR, masks_, bytes_, 0, cudaMemcpyHostToDevice),
              "cudaMemcpyToSymbol (CONST_DEV_BITMATRIX_CHAR)");
    }

private:
    int64_t bytes_;
    char masks_[kMaskBytes];
};

}  // namespace

void sm_encode(int k, int m, int w, int *bitmatrix, char **data_ptrs, char **coding_ptrs, int size, int packetsize)
{
    const ChunkGeometry g = begin_encode(Engine::sm, k, m, w, size, packetsize);
    Masks masks(k, m, w);
    masks.set(0, bitmatrix, size_t(m) * w * k * w);
    masks.upload();
    run_chunk_pipeline(g, k, m, w, packetsize, data_ptrs[0], coding_ptrs[0], sm_bitmatrix_encode_dotprod_kernel,
                       staged_launch(g, k));
}

int sm_decode(int k, int m, int w, int *bitmatrix, int row_k_ones, int *erasures, char **data_ptrs,
              char **coding_ptrs, int size, int packetsize)
{
    (void)row_k_ones;
    ChunkGeometry g;
    RebuildRows plan;
    if (!begin_decode(Engine::sm, plan, g, k, m, w, bitmatrix, erasures, size, packetsize)) return -1;
    Masks masks(k, m, w);

    // Block `position` (the kernels' bitmatrix_id) holds the w rows that
    // rebuild the lost device at that place in ascending id.
    const size_t block = size_t(w) * k * w;
    plan.for_each_erased([&](int id, int position) { masks.set(position * block, plan.rebuild_row(id, 0), block); });
    masks.upload();
    run_decode_pipeline(g, plan, packetsize, data_ptrs, coding_ptrs,
                        sm_bitmatrix_decode_data_dotprod_kernel, sm_bitmatrix_decode_coding_dotprod_kernel,
                        staged_launch(g, k));
    return 0;
}

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
