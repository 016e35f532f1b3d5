// The block program of the engines that stage their sources in shared memory
// (sm, sssm). Thread t of a block owns word first + t of the chunk: it copies
// that word of each of the k source devices into tile l (shared word
// (l << kTileShift) + t), and after the barrier computes the output words at
// the same place from the tiles. A stripe divides a block (can_encode and
// can_decode see to it), so a thread reads only words its own stripe staged.
//
// The engines differ only in the row product, a template parameter: a class
// whose static with_product(block, k, w, f) calls f(product), where
// product(row, word) is the XOR of the staged words that matrix row `row`
// selects, `word` being the tile index of the thread's word in packet 0 of
// its stripe.
#pragma once

#include "device/seam.h"
#include "engine_limits.h"
#include "pipeline/kernel_sources.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

// Tiles are kThreadsPerBlock words apart, one word a thread.
constexpr unsigned kTileShift = 8;
static_assert(1 << kTileShift == kThreadsPerBlock, "one tile word per thread");

class StagedBlock {
public:
    // work_size: the chunk's valid bytes, whole stripes. The stripe divides a
    // block, so num_of_long_in_packet is a power of two.
    VASKEL_DEVICE_FN StagedBlock(int w, int work_size, int num_of_long_in_packet)
        : tiles(dynamic_shared<uint64_t>()),
          packet_shift(low_bit(unsigned(num_of_long_in_packet))),
          first_(block_index() << kTileShift),
          valid_words_(unsigned(work_size) >> 3),
          stripe_mask_((unsigned(w) << packet_shift) - 1)
    {
    }

    // The first region and its barrier: each thread with a word below
    // work_size stages that word of source_of(l), l < k.
    template <class SourceOf> VASKEL_DEVICE_FN void stage(int k, const SourceOf &source_of) const
    {
        for_each_thread([&](unsigned t) {
            const unsigned word_index = first_ + t;
            if (word_index >= valid_words_) return;
            const size_t offset = size_t(word_index) << 3;
            uint64_t *slot = tiles + t;
            for (int l = 0; l < k; ++l, slot += kThreadsPerBlock) *slot = load_word(source_of(l) + offset);
        });
        block_barrier();
    }

    // A region after staging: f(offset, x, word) for each thread with a word
    // below work_size. offset is its byte in every chunk, x its packet in the
    // stripe (the bit-row it computes), word the tile index of the same word
    // in packet 0 of its stripe.
    template <class F> VASKEL_DEVICE_FN void for_each_word(F &&f) const
    {
        for_each_thread([&](unsigned t) {
            const unsigned word_index = first_ + t;
            if (word_index >= valid_words_) return;
            const unsigned x = (t & stripe_mask_) >> packet_shift;
            f(size_t(word_index) << 3, x, t - (x << packet_shift));
        });
    }

    uint64_t *const tiles;
    const unsigned packet_shift;  // log2 of the words of a packet

private:
    const unsigned first_;        // the block's first word in the chunk
    const unsigned valid_words_;  // words below work_size
    const unsigned stripe_mask_;  // words of a stripe, less one
};

// The whole program: stage the k sources, then for row blocks first_block
// .. first_block + count - 1, store the product of row (block * w + x) at
// dest_of(j) + offset, j counting the blocks from 0.
template <class Rows, class SourceOf, class DestOf>
VASKEL_DEVICE_FN void staged_rows(int k, int w, int work_size, int num_of_long_in_packet, const SourceOf &source_of,
                                  int first_block, int count, const DestOf &dest_of)
{
    const StagedBlock block(w, work_size, num_of_long_in_packet);
    block.stage(k, source_of);
    Rows::with_product(block, k, w, [&](const auto &product) {
        block.for_each_word([&](size_t offset, unsigned x, unsigned word) {
            int row = first_block * w + int(x);
            for (int j = 0; j < count; ++j, row += w) store_word(dest_of(j) + offset, product(row, word));
        });
    });
}

// Coding devices first .. first + count - 1 of a chunk, from its data devices.
template <class Rows>
VASKEL_DEVICE_FN void staged_encode(int k, int first, int count, int w, char *data, char *coding, int size,
                                    int work_size, int num_of_long_in_packet)
{
    staged_rows<Rows>(k, w, work_size, num_of_long_in_packet, SlotDevices{data, size}, first, count,
                      SlotDevices{coding + size_t(first) * size, size});
}

// One lost device, `dest`, from the rows of block bitmatrix_id.
template <class Rows, class SourceOf>
VASKEL_DEVICE_FN void staged_decode(int k, int w, int bitmatrix_id, const SourceOf &source_of, char *dest,
                                    int work_size, int num_of_long_in_packet)
{
    staged_rows<Rows>(k, w, work_size, num_of_long_in_packet, source_of, bitmatrix_id, 1, OneDevice{dest});
}

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
