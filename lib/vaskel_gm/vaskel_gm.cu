// The global-memory engine: kernels read the bitmatrix (or the decoding rows)
// through a 1-D int texture and the data straight from global memory.
#include "engines.h"
#include "pipeline/pipelines.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

int *dev_bitmatrix;
VASKEL_CONSTANT cudaTextureObject_t tex_bitmatrix;
VASKEL_CONSTANT cudaTextureObject_t tex_decoding_matrix;

namespace {

// XOR of the words at `src_of(j) + y*packetsize` (bit-column y of source
// device j) over the set entries of one row of k*w texture elements starting
// at `row`.
template <class SourceOf>
VASKEL_DEVICE_FN uint64_t dot_row(cudaTextureObject_t matrix, int row, int k, int w, int packetsize,
                                  SourceOf &&src_of)
{
    uint64_t acc = 0;
    for (int j = 0; j < k; ++j, row += w) {
        const char *src = src_of(j);
        for (int y = 0; y < w; ++y)
            if (fetch_int(matrix, row + y)) acc ^= load_word(src + y * packetsize);
    }
    return acc;
}

// Encoding: one thread per word of one device's chunk; rows first..last-1 of
// the coding devices.
VASKEL_DEVICE_FN void encode_words(int k, int first, int last, int w, const char *data, char *coding, int size,
                                int work_size, int packetsize, int L)
{
    const cudaTextureObject_t matrix = tex_bitmatrix;
    const unsigned first_thread = block_index() * block_size();
    for_each_thread([&](unsigned t) {
        const unsigned g = first_thread + t;
        const unsigned words_per_stripe = unsigned(L) * w;
        const unsigned stripe = g / words_per_stripe, r = g % words_per_stripe;
        const unsigned x = r / L, q = r % L;
        const unsigned base = stripe * w * packetsize;
        if (base >= unsigned(work_size)) return;
        const char *src = data + base + 8 * q;
        for (int i = first; i < last; ++i) {
            const int row = (i * w + int(x)) * k * w;
            store_word(coding + size_t(i) * size + base + x * packetsize + 8 * q,
                       dot_row(matrix, row, k, w, packetsize, [&](int j) { return src + size_t(j) * size; }));
        }
    });
}

// Decoding: one thread per word position q of one stripe, all w packets.
// Source device r of the dot product is src_of(r).
template <class SourceOf>
VASKEL_DEVICE_FN void decode_words(int k, int w, int bitmatrix_id, char *dest, int work_size, int packetsize, int L,
                                SourceOf &&src_of)
{
    const cudaTextureObject_t matrix = tex_decoding_matrix;
    const unsigned first_thread = block_index() * block_size();
    for_each_thread([&](unsigned t) {
        const unsigned g = first_thread + t;
        const unsigned stripe = g / L, q = g % L;
        const unsigned base = stripe * w * packetsize;
        if (base >= unsigned(work_size)) return;
        const unsigned offset = base + 8 * q;
        for (int x = 0; x < w; ++x) {
            const int row = (bitmatrix_id * w + x) * k * w;
            store_word(dest + offset + x * packetsize,
                       dot_row(matrix, row, k, w, packetsize, [&](int r) { return src_of(r) + offset; }));
        }
    });
}

}  // namespace

VASKEL_KERNEL gm_bitmatrix_encode_dotprod_kernel(int k, int out_index, int w, char *data, char *coding, int size,
                                                 int work_size, int packetsize, int num_of_long_in_packet)
{
    encode_words(k, out_index, out_index + 1, w, data, coding, size, work_size, packetsize, num_of_long_in_packet);
}

VASKEL_KERNEL gm_bitmatrix_encode_with_m_dotprod_kernel(int k, int m, int w, char *data, char *coding, int size,
                                                        int work_size, int packetsize, int num_of_long_in_packet)
{
    encode_words(k, 0, m, w, data, coding, size, work_size, packetsize, num_of_long_in_packet);
}

VASKEL_KERNEL gm_bitmatrix_decode_data_dotprod_kernel(int k, int dest_id, int w, int bitmatrix_id, int *src_ids,
                                                      char *data, char *coding, int size, int work_size,
                                                      int packetsize, int num_of_long_in_packet)
{
    decode_words(k, w, bitmatrix_id, data + size_t(dest_id) * size, work_size, packetsize, num_of_long_in_packet,
              [&](int r) { return survivor_chunk(src_ids, r, k, data, coding, size); });
}

VASKEL_KERNEL gm_bitmatrix_decode_coding_dotprod_kernel(int k, int out_index, int w, int bitmatrix_id, char *data,
                                                        char *coding, int size, int work_size, int packetsize,
                                                        int num_of_long_in_packet)
{
    decode_words(k, w, bitmatrix_id, coding + size_t(out_index) * size, work_size, packetsize, num_of_long_in_packet,
              [&](int r) { return data + size_t(r) * size; });
}

void gm_encode(int k, int m, int w, int *bitmatrix, char **data_ptrs, char **coding_ptrs, int size, int packetsize)
{
    const ChunkGeometry g = checked_encode(Engine::gm, k, m, w, size, packetsize);
    require_context(Engine::gm, Direction::encode, k, m, g);
    const size_t elements = size_t(m) * w * k * w;
    DeviceBuffer matrix(bitmatrix, elements * sizeof(int), "cudaMalloc/cudaMemcpy (dev_bitmatrix)");
    dev_bitmatrix = matrix.as<int>();
    {
        IntTexture bound(tex_bitmatrix, dev_bitmatrix, elements);
        run_chunk_pipeline(g, k, m, w, packetsize, data_ptrs[0], coding_ptrs[0], gm_bitmatrix_encode_dotprod_kernel,
                           LaunchShape{word_blocks(g), 0});
    }
    dev_bitmatrix = nullptr;
}

int gm_decode(int k, int m, int w, int *bitmatrix, int row_k_ones, int *erasures, char **data_ptrs,
              char **coding_ptrs, int size, int packetsize)
{
    (void)row_k_ones;
    const ChunkGeometry g = checked_decode(Engine::gm, k, m, w, size, packetsize, erasures);
    require_context(Engine::gm, Direction::decode, k, m, g);
    DecodePlan plan;
    if (!plan_decode(plan, k, m, w, bitmatrix, erasures)) return -1;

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
