// The global-memory engine: kernels read the bitmatrix (or the decoding rows)
// through a 1-D int texture and the data straight from global memory.
#include "gpu/engine_calls.h"
#include "gm_kernels.h"
#include "pipeline/kernel_sources.h"
#include "pipeline/pipelines.h"
#include "gpu/runtime_check.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

int *dev_bitmatrix;
VASKEL_CONSTANT cudaTextureObject_t tex_bitmatrix;
VASKEL_CONSTANT cudaTextureObject_t tex_decoding_matrix;

namespace {

// n / d and n % d for a d fixed by the launch: a shift and a mask when d is a
// power of two, as it is in every geometry the other engines take.
class Divider {
public:
    VASKEL_DEVICE_FN explicit Divider(unsigned d) : d_(d), shift_(low_bit(d)), power_of_two_((d & (d - 1)) == 0) {}
    VASKEL_DEVICE_FN unsigned quotient(unsigned n) const { return power_of_two_ ? n >> shift_ : n / d_; }
    VASKEL_DEVICE_FN unsigned remainder(unsigned n) const { return power_of_two_ ? n & (d_ - 1) : n % d_; }

private:
    unsigned d_, shift_;
    bool power_of_two_;
};

// All ones for a set matrix entry, so that the dot product has no branch on
// the matrix.
VASKEL_DEVICE_FN uint64_t entry_mask(int entry) { return uint64_t(0) - uint64_t(entry != 0); }

// One output word: the XOR of the source words (source_of(j) + offset, bit-
// column y a packet apart) that the k*w matrix entries from `entry` select.
template <class SourceOf>
VASKEL_DEVICE_FN uint64_t dot_row(cudaTextureObject_t matrix, int entry, int k, int w, int packetsize,
                                  unsigned offset, const SourceOf &source_of)
{
    uint64_t acc = 0;
    for (int j = 0; j < k; ++j) {
        const char *src = source_of(j) + offset;
#ifdef __CUDA_ARCH__
// Unrolled, the loop takes all 32 registers; rolled, 19 to 30, and more
// warps a multiprocessor to hide the texture fetches with.
#pragma unroll 1
#endif
        for (int y = 0; y < w; ++y, ++entry, src += packetsize)
            acc ^= load_word(src) & entry_mask(fetch_int(matrix, entry));
    }
    return acc;
}

// Whether a thread computes one packet of its stripe (the encoders:
// w * words_per_packet threads a stripe) or all w of them, for one row block
// (the decoders: words_per_packet threads a stripe).
enum class Packets { one, all };

// The block program of all four kernels. A thread owns word q of one packet
// x (or of all w) of one stripe; for each row block b in [first, last) and
// each of its packets it stores, at dest_of(b) + the packet's word, the dot
// product of matrix row (b*w + x).
template <Packets packets, class SourceOf, class DestOf>
VASKEL_DEVICE_FN void dot_rows(cudaTextureObject_t matrix, int k, int w, int first, int last, int work_size,
                               int packetsize, int num_of_long_in_packet, const SourceOf &source_of,
                               const DestOf &dest_of)
{
    const unsigned words_per_packet = unsigned(num_of_long_in_packet);
    const unsigned first_thread = block_index() * block_size();
    for_each_thread([&](unsigned t) {
        const unsigned thread = first_thread + t;
        unsigned stripe, r;
        {
            const Divider per_stripe(packets == Packets::one ? words_per_packet * unsigned(w) : words_per_packet);
            stripe = per_stripe.quotient(thread);
            r = per_stripe.remainder(thread);
        }
        const unsigned base = stripe * unsigned(w) * unsigned(packetsize);
        if (base >= unsigned(work_size)) return;
        const Divider per_packet(words_per_packet);
        const unsigned offset = base + 8 * per_packet.remainder(r);
        const int row_length = k * w;
        if (packets == Packets::one) {
            const int x = int(per_packet.quotient(r));
            for (int b = first; b < last; ++b)
                store_word(dest_of(b) + offset + unsigned(x) * packetsize,
                           dot_row(matrix, (b * w + x) * row_length, k, w, packetsize, offset, source_of));
        } else {
            char *dest = dest_of(first) + offset;
            int entry = first * w * row_length;
            for (int x = 0; x < w; ++x, dest += packetsize, entry += row_length)
                store_word(dest, dot_row(matrix, entry, k, w, packetsize, offset, source_of));
        }
    });
}

}  // namespace

VASKEL_KERNEL gm_bitmatrix_encode_dotprod_kernel(int k, int out_index, int w, char *data, char *coding, int size,
                                                 int work_size, int packetsize, int num_of_long_in_packet)
{
    dot_rows<Packets::one>(tex_bitmatrix, k, w, out_index, out_index + 1, work_size, packetsize, num_of_long_in_packet,
             SlotDevices{data, size}, SlotDevices{coding, size});
}

VASKEL_KERNEL gm_bitmatrix_encode_with_m_dotprod_kernel(int k, int m, int w, char *data, char *coding, int size,
                                                        int work_size, int packetsize, int num_of_long_in_packet)
{
    dot_rows<Packets::one>(tex_bitmatrix, k, w, 0, m, work_size, packetsize, num_of_long_in_packet, SlotDevices{data, size},
             SlotDevices{coding, size});
}

VASKEL_KERNEL gm_bitmatrix_decode_data_dotprod_kernel(int k, int dest_id, int w, int bitmatrix_id, int *src_ids,
                                                      char *data, char *coding, int size, int work_size,
                                                      int packetsize, int num_of_long_in_packet)
{
    dot_rows<Packets::all>(tex_decoding_matrix, k, w, bitmatrix_id, bitmatrix_id + 1, work_size, packetsize,
             num_of_long_in_packet, Survivors{src_ids, k, data, coding, size}, OneDevice{data + size_t(dest_id) * size});
}

VASKEL_KERNEL gm_bitmatrix_decode_coding_dotprod_kernel(int k, int out_index, int w, int bitmatrix_id, char *data,
                                                        char *coding, int size, int work_size, int packetsize,
                                                        int num_of_long_in_packet)
{
    dot_rows<Packets::all>(tex_decoding_matrix, k, w, bitmatrix_id, bitmatrix_id + 1, work_size, packetsize,
             num_of_long_in_packet, SlotDevices{data, size}, OneDevice{coding + size_t(out_index) * size});
}

void gm_encode(int k, int m, int w, int *bitmatrix, char **data_ptrs, char **coding_ptrs, int size, int packetsize)
{
    const ChunkGeometry g = begin_encode(Engine::gm, k, m, w, size, packetsize);
    const BoundBitmatrix bound(bitmatrix, size_t(m) * w * k * w);
    run_chunk_pipeline(g, k, m, w, packetsize, data_ptrs[0], coding_ptrs[0], gm_bitmatrix_encode_dotprod_kernel,
                       LaunchShape{word_blocks(g), 0});
}

BoundBitmatrix::BoundBitmatrix(const int *bitmatrix, size_t elements)
    : matrix_(bitmatrix, elements * sizeof(int), "cudaMalloc/cudaMemcpy (dev_bitmatrix)"),
      bound_(tex_bitmatrix, matrix_.as<int>(), elements)
{
    dev_bitmatrix = matrix_.as<int>();
}

BoundBitmatrix::~BoundBitmatrix() { dev_bitmatrix = nullptr; }

int gm_decode(int k, int m, int w, int *bitmatrix, int row_k_ones, int *erasures, char **data_ptrs,
              char **coding_ptrs, int size, int packetsize)
{
    (void)row_k_ones;
    ChunkGeometry g;
    RebuildRows plan;
    if (!begin_decode(Engine::gm, plan, g, k, m, w, bitmatrix, erasures, size, packetsize)) return -1;

    // The rows of each lost device, block after block in the kernels'
    // bitmatrix_id order; room for m devices, as at most m are lost.
    const size_t block = size_t(w) * k * w;
    DeviceBuffer matrix(size_t(m) * block * sizeof(int), "cudaMalloc (decoding matrix)");
    plan.for_each_erased([&](int id, int position) {
        check(cudaMemcpy(matrix.as<int>() + position * block, plan.rebuild_row(id, 0), block * sizeof(int),
                         cudaMemcpyHostToDevice),
              "cudaMemcpy (decoding matrix)");
    });
    IntTexture bound(tex_decoding_matrix, matrix.as<int>(), size_t(m) * block);
    // One thread per word position of a stripe: 4096 * packetsize / 8 threads.
    const int64_t threads = int64_t(kStripesPerChunk) * (packetsize / 8);
    const unsigned blocks = static_cast<unsigned>((threads + kThreadsPerBlock - 1) / kThreadsPerBlock);
    run_decode_pipeline(g, plan, packetsize, data_ptrs, coding_ptrs,
                        gm_bitmatrix_decode_data_dotprod_kernel, gm_bitmatrix_decode_coding_dotprod_kernel,
                        LaunchShape{blocks, 0});
    return 0;
}

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
