/*
 * Turns a call's w, packetsize and size into stripes and chunks, and ends the process when the
 * numbers do not fit. The checks run in an order where each one makes the arithmetic after it
 * valid, and products are formed in 64 bits before being narrowed to int. A separate check covers
 * engines that stage a block's data in shared memory.
 */
#include "geometry.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "refuse.h"

namespace vaskel {

namespace {

void below_limit(const EngineWords &words, const char *what, int64_t bytes)
{
    if (bytes >= kByteLimit)
        refuse("%s: %s is %" PRId64 " bytes; byte counts must stay below 2^31", words.entry, what, bytes);
}

}  // namespace

ChunkGeometry checked_geometry(const EngineWords &words, Staging staging, int k, int m, int w, int size,
                               int packetsize)
{
    // The low three bits are clear only for multiples of 8, the size of a device word. Zero passes
    // here and is caught by the stripe test.
    if (packetsize & 7) {
        std::string format = std::string("%s - packetsize(%d) ") + words.packetsize_test + "\n";
        std::fprintf(stderr, format.c_str(), words.jerasure_call, packetsize);
        std::exit(1);
    }
    const int64_t stripe = int64_t(w) * packetsize;
    // This must come before the remainder below, which would otherwise divide by zero.
    if (stripe <= 0)
        refuse("%s: w * packetsize is %" PRId64 "; it must be positive", words.entry, stripe);
    // Both negative pass the test above, yet no kernel can count packets or
    // bit-rows with them.
    if (w < 0) refuse("%s: w (%d) and packetsize (%d) must be positive", words.entry, w, packetsize);
    // A stripe at or over the limit skips this test and is refused as an oversized chunk instead.
    if (stripe < kByteLimit && size % stripe != 0) {
        std::fprintf(stderr, "%s - size(%d) %% (packetsize(%d)*w(%d))) != 0\n", words.jerasure_call, size,
                     packetsize, w);
        std::exit(1);
    }
    if (size < 0) refuse("%s: size is %d; it must not be negative", words.entry, size);
    if (k <= 0 || m <= 0) refuse("%s: k (%d) and m (%d) must be positive", words.entry, k, m);

    const int64_t chunk = stripe * kStripesPerChunk;
    below_limit(words, "the chunk (w * packetsize * 4096)", chunk);
    below_limit(words, "k * chunk", k * chunk);
    below_limit(words, "m * chunk", m * chunk);
    // This product cannot overflow: packetsize is at least 8 by now, so the two limits above hold
    // k * w and m * w below 65536 each.
    below_limit(words, "the bitmatrix (m*w*k*w*4)", int64_t(m) * w * k * w * 4);

    ChunkGeometry g;
    g.stripe = static_cast<int>(stripe);
    g.chunk = static_cast<int>(chunk);
    // With w 8 and packetsize 8 the chunk is 262144 bytes, so a size of 300032 gives count 2 and
    // tail 37888. A size of 0 gives no chunks.
    g.count = size / g.chunk + (size % g.chunk != 0 ? 1 : 0);
    g.tail = size % g.chunk;
    if (staging == Staging::chunk_major) {
        // Staging holds whole chunks, so a short last chunk still takes its full space.
        below_limit(words, "the data staging buffer (k * chunk * chunks)", k * chunk * g.count);
        below_limit(words, "the coding staging buffer (m * chunk * chunks)", m * chunk * g.count);
    }
    return g;
}

void check_staged_blocks(const EngineWords &words, int k, int w, int packetsize)
{
    const int64_t stripe = int64_t(w) * packetsize;
    // A block has to cover whole stripes. The zero test comes first to protect the remainder.
    if (stripe <= 0 || kStagedBlockBytes % stripe != 0)
        refuse("%s: w * packetsize is %" PRId64 " bytes; it must divide %d, the bytes one block covers of each device",
               words.entry, stripe, kStagedBlockBytes);
    const int64_t shared = int64_t(k) * kStagedBlockBytes;
    if (shared > kSharedPerBlock)
        refuse("%s: k * %d is %" PRId64 " bytes of shared memory per block; at most %d fit (k up to %d)",
               words.entry, kStagedBlockBytes, shared, kSharedPerBlock, kSharedPerBlock / kStagedBlockBytes);
}

}  // namespace vaskel
