// The block layout of the engines that stage their sources in shared memory
// (sm, sssm). Thread t of a block owns word first + t of the chunk: it copies
// that word of each of the k source devices into tile l (shared word
// (l << kTileShift) + t), and after the barrier computes the output word at
// the same place from the tiles. A stripe divides a block
// (can_encode and can_decode see to it), so a thread reads only words its own stripe staged.
#pragma once

#include "pipeline/pipelines.h"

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
    template <class SourceOf> VASKEL_DEVICE_FN void stage(int k, SourceOf &&source_of) const
    {
        for_each_thread([&](unsigned t) {
            const unsigned g = first_ + t;
            if (g >= valid_words_) return;
            const size_t offset = size_t(g) << 3;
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
            const unsigned g = first_ + t;
            if (g >= valid_words_) return;
            const unsigned x = (t & stripe_mask_) >> packet_shift;
            f(size_t(g) << 3, x, t - (x << packet_shift));
        });
    }

    uint64_t *const tiles;
    const unsigned packet_shift;  // log2 of the words of a packet

private:
    const unsigned first_;        // the block's first word in the chunk
    const unsigned valid_words_;  // words below work_size
    const unsigned stripe_mask_;  // words of a stripe, less one
};

// Host side: one thread a word of a device's chunk, and a tile of shared
// memory per source device.
inline LaunchShape staged_launch(const ChunkGeometry &g, int k)
{
    return LaunchShape{word_blocks(g), size_t(k) * kStagedBlockBytes};
}

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
