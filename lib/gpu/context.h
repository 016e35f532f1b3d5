// The process-wide GPU context of one device: four stream slots, each with a
// buffer for one chunk of every data device and one for one chunk of every
// coding device. Compiled once per device, like everything that includes the
// seam.
#pragma once

#include "rebuild_rows.h"
#include "device/seam.h"
#include "gpu/checked_call.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

extern cudaStream_t streams[kStreamSlots];
extern char *dev_data[kStreamSlots];    // k * chunk bytes each
extern char *dev_coding[kStreamSlots];  // m * chunk bytes each
extern cudaEvent_t start, stop;         // for callers that time GPU work

void context_init(int k, int m, int w, int packetsize);
void context_cleanup();
bool context_made(int *k, int *m, int *w, int *packetsize);

// Ends the process unless the context exists and its slot buffers hold a
// chunk of k data devices and of m coding devices of this geometry.
void require_context(Engine engine, Direction direction, int k, int m, const ChunkGeometry &g);

// The first steps of every engine call, before the engine's own: the
// refusals of can_encode (or can_decode), then the context. The encode's
// chunk geometry; for a decode, also its plan, and false when the erasures
// cannot be decoded (the call then answers -1).
ChunkGeometry begin_encode(Engine engine, int k, int m, int w, int size, int packetsize);
bool begin_decode(Engine engine, RebuildRows &plan, ChunkGeometry &g, int k, int m, int w, int *bitmatrix,
                  int *erasures, int size, int packetsize);

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
