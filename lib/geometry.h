// Chunk geometry and the checks every engine call makes before GPU work.
#pragma once

#include <cstdint>

namespace vaskel {

constexpr int kStripesPerChunk = 4096;
constexpr int kStreamSlots = 4;
constexpr int kThreadsPerBlock = 256;
constexpr int64_t kByteLimit = int64_t(1) << 31;  // every byte count stays below this

struct ChunkGeometry {
    int stripe;  // w * packetsize
    int chunk;   // stripe * 4096
    int count;   // chunks of a device, the short last one included
    int tail;    // valid bytes of the short last chunk, 0 when there is none

    int work_size(int h) const { return (h == count - 1 && tail != 0) ? tail : chunk; }
};

// The words an engine prints for the two refusals callers already parse.
struct EngineWords {
    const char *entry;            // "vaskel_cuda_gm_bitmatrix_encode", for the other refusals
    const char *jerasure_call;    // "jerasure_bitmatrix_encode" or "..._decode"
    const char *packetsize_test;  // "is not divisible by sizeof(long)" or "%% sizeof(long) != 0"
};

// Which byte counts the call forms, beyond those every call forms.
enum class Staging { chunk_major, per_device };

// Checks the call's parameters in the engines' order (packetsize, then size,
// then the limits) and ends the process on the first that fails. The limits:
// k and m positive, w and packetsize positive, size not negative, the chunk,
// k * chunk, m * chunk and m*w*k*w*4 below 2^31, and for chunk-major staging
// k * chunk * count and m * chunk * count below 2^31 too. Returns the geometry.
ChunkGeometry checked_geometry(const EngineWords &words, Staging staging, int k, int m, int w, int size,
                               int packetsize);

// Bytes of each source device that one block of an engine staging its words
// in shared memory covers (one word a thread), and the shared memory a block
// may take.
constexpr int kStagedBlockBytes = kThreadsPerBlock * 8;
constexpr int kSharedPerBlock = 48 * 1024;

// The limits of such a block layout, which would otherwise mix stripes across
// blocks or stage past the block's shared memory: w * packetsize dividing
// kStagedBlockBytes, k * kStagedBlockBytes within kSharedPerBlock. Ends the
// process on the first that fails.
void check_staged_blocks(const EngineWords &words, int k, int w, int packetsize);

}  // namespace vaskel
