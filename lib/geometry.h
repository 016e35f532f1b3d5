// Chunk geometry and the refusals every engine call makes before GPU work.
#pragma once

#include <cstdint>

#include "engine_limits.h"

namespace vaskel {

struct ChunkGeometry {
    int stripe;  // w * packetsize
    int chunk;   // stripe * 4096
    int count;   // chunks of a device, the short last one included
    int tail;    // valid bytes of the short last chunk, 0 when there is none

    int work_size(int h) const { return (h == count - 1 && tail != 0) ? tail : chunk; }
};

// Ends the process with the call's refusal line when there is a refusal.
void refuse_if(Engine engine, Direction direction, const std::optional<Refusal> &refusal);

// The geometry of a call that can_encode (or can_decode, with the devices
// the erasure list names) lets through; any other call ends the process
// with the reason, before any GPU work.
ChunkGeometry checked_encode(Engine engine, int k, int m, int w, int size, int packetsize);
ChunkGeometry checked_decode(Engine engine, int k, int m, int w, int size, int packetsize, const int *erasures);

}  // namespace vaskel
