// The scheduled shared-memory engine: each bitmatrix row reaches the kernels
// as the list of its set bits (a schedule in constant memory), and every
// block stages its 256 words of each source device in shared memory first, so
// an output word costs one shared read per set bit rather than k*w tests.
#include <vector>

#include "gpu/engine_calls.h"
#include "pipeline/pipelines.h"
#include "pipeline/staged_block.h"
#include "gpu/runtime_check.h"
#include "sssm_kernels.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

VASKEL_CONSTANT uint16_t ConstSchdeuleDevMatrixData[kScheduleEntries];
VASKEL_CONSTANT uint16_t ConstSchdeuleDevMatrixColumn[kScheduleEntries];

namespace {

// XOR of the staged words that schedule row `entry..` lists: packet y of the
// thread's stripe in tile d - 1, at the thread's word of the packet. `word`
// is the tile index of that word in packet 0.
VASKEL_DEVICE_FN uint64_t walk_row(const uint64_t *tiles, int entry, unsigned word, unsigned packet_shift)
{
    // Device numbers count from 1: tile d - 1 starts at (d << kTileShift) +
    // base, the sum wrapping back into range in unsigned arithmetic.
    const unsigned base = word - (1u << kTileShift);
    uint64_t acc = 0;
    for (unsigned d; (d = ConstSchdeuleDevMatrixData[entry]) != 0; ++entry)
        acc ^= tiles[(d << kTileShift) + (unsigned(ConstSchdeuleDevMatrixColumn[entry]) << packet_shift) + base];
    return acc;
}

// The row product of this engine: schedule rows of k*w + 1 entries.
struct ScheduleRows {
    template <class F>
    static VASKEL_DEVICE_FN void with_product(const StagedBlock &block, int k, int w, const F &f)
    {
        const int row_entries = k * w + 1;
        f([&](int row, unsigned word) { return walk_row(block.tiles, row * row_entries, word, block.packet_shift); });
    }
};

}  // namespace

VASKEL_KERNEL sssm_bitmatrix_encode_dotprod_kernel(int k, int out_index, int w, char *data, char *coding, int size,
                                                   int work_size, int, int num_of_long_in_packet)
{
    staged_encode<ScheduleRows>(k, out_index, 1, w, data, coding, size, work_size, num_of_long_in_packet);
}

VASKEL_KERNEL sssm_bitmatrix_encode_with_m_dotprod_kernel(int k, int m, int w, char *data, char *coding, int size,
                                                          int work_size, int, int num_of_long_in_packet)
{
    staged_encode<ScheduleRows>(k, 0, m, w, data, coding, size, work_size, num_of_long_in_packet);
}

VASKEL_KERNEL sssm_bitmatrix_decode_data_dotprod_kernel(int k, int dest_id, int w, int bitmatrix_id, int *src_ids,
                                                        char *data, char *coding, int size, int work_size, int,
                                                        int num_of_long_in_packet)
{
    staged_decode<ScheduleRows>(k, w, bitmatrix_id, Survivors{src_ids, k, data, coding, size},
                                data + size_t(dest_id) * size, work_size, num_of_long_in_packet);
}

VASKEL_KERNEL sssm_bitmatrix_decode_coding_dotprod_kernel(int k, int out_index, int w, int bitmatrix_id, char *data,
                                                          char *coding, int size, int work_size, int,
                                                          int num_of_long_in_packet)
{
    staged_decode<ScheduleRows>(k, w, bitmatrix_id, SlotDevices{data, size}, coding + size_t(out_index) * size,
                                work_size, num_of_long_in_packet);
}

namespace {

// The host side of the schedule: `rows` rows of k*w + 1 entries,
// zero-filled; the call's checks let it through only when they fit.
class Schedule {
public:
    Schedule(int rows, int k, int w) : k_(k), w_(w), row_entries_(k * w + 1)
    {
        const size_t entries = size_t(rows) * row_entries_;
        devices_.assign(size_t(entries), 0);
        columns_.assign(size_t(entries), 0);
    }

    // Schedule row r lists the set bits of `bits`, a row of k*w ints, in
    // column order: device l + 1 and bit column y for each set l*w + y.
    void set_row(int r, const int *bits)
    {
        size_t n = size_t(r) * row_entries_;
        for (int l = 0; l < k_; ++l, bits += w_)
            for (int y = 0; y < w_; ++y)
                if (bits[y]) {
                    devices_[n] = uint16_t(l + 1);
                    columns_[n++] = uint16_t(y);
                }
    }

    // Blocking, and so before any chunk of the call is issued.
    void upload() const
    {
        if (devices_.empty()) return;
        const size_t bytes = devices_.size() * sizeof(uint16_t);
        check(cudaMemcpyToSymbol(ConstSchdeuleDevMatrixData, devices_.data(), bytes, 0, cudaMemcpyHostToDevice),
              "cudaMemcpyToSymbol (ConstSchdeuleDevMatrixData)");
        check(cudaMemcpyToSymbol(ConstSchdeuleDevMatrixColumn, columns_.data(), bytes, 0, cudaMemcpyHostToDevice),
              "cudaMemcpyToSymbol (ConstSchdeuleDevMatrixColumn)");
    }

private:
    int k_, w_, row_entries_;
    std::vector<uint16_t> devices_, columns_;
};

}  // namespace

void sssm_encode(int k, int m, int w, int *bitmatrix, char **data_ptrs, char **coding_ptrs, int size,
                 int packetsize)
{
    const ChunkGeometry g = begin_encode(Engine::sssm, k, m, w, size, packetsize);
    Schedule schedule(m * w, k, w);
    const size_t row_length = size_t(k) * w;
    for (int r = 0; r < m * w; ++r) schedule.set_row(r, bitmatrix + r * row_length);
    schedule.upload();
    run_chunk_pipeline(g, k, m, w, packetsize, data_ptrs[0], coding_ptrs[0], sssm_bitmatrix_encode_dotprod_kernel,
                       staged_launch(g, k));
}

int sssm_decode(int k, int m, int w, int *bitmatrix, int row_k_ones, int *erasures, char **data_ptrs,
                char **coding_ptrs, int size, int packetsize)
{
    (void)row_k_ones;
    ChunkGeometry g;
    RebuildRows plan;
    if (!begin_decode(Engine::sssm, plan, g, k, m, w, bitmatrix, erasures, size, packetsize)) return -1;

    // Only the lost devices' rows, w per device in the kernels' bitmatrix_id
    // order; fewer lost devices than m may fit where the encoder's would not.
    Schedule schedule(plan.erased_count() * w, k, w);
    plan.for_each_erased([&](int id, int position) {
        for (int x = 0; x < w; ++x) schedule.set_row(position * w + x, plan.rebuild_row(id, x));
    });
    schedule.upload();
    run_decode_pipeline(g, plan, packetsize, data_ptrs, coding_ptrs,
                        sssm_bitmatrix_decode_data_dotprod_kernel, sssm_bitmatrix_decode_coding_dotprod_kernel,
                        staged_launch(g, k));
    return 0;
}

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
