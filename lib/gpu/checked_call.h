// The refusals every engine call makes before GPU work.
#pragma once

#include <cstdint>

#include "chunk_layout.h"
#include "engine_limits.h"

namespace vaskel {

// Ends the process with the call's refusal line when there is a refusal.
void refuse_if(Engine engine, Direction direction, const std::optional<Refusal> &refusal);

// The geometry of a call that can_encode (or can_decode, with the devices
// the erasure list names) lets through; any other call ends the process
// with the reason, before any GPU work.
ChunkGeometry checked_encode(Engine engine, int k, int m, int w, int size, int packetsize);
ChunkGeometry checked_decode(Engine engine, int k, int m, int w, int size, int packetsize, const int *erasures);

}  // namespace vaskel
