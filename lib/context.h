// The process-wide GPU context of one device: four stream slots, each with a
// buffer for one chunk of every data device and one for one chunk of every
// coding device. Compiled once per device, like everything that includes the
// seam.
#pragma once

#include "device/seam.h"
#include "geometry.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

extern cudaStream_t streams[kStreamSlots];
extern char *dev_data[kStreamSlots];    // k * chunk bytes each
extern char *dev_coding[kStreamSlots];  // m * chunk bytes each
extern cudaEvent_t start, stop;         // for callers that time GPU work

void context_init(int k, int m, int w, int packetsize);
void context_cleanup();

// Ends the process unless the context exists and its slot buffers hold a
// chunk of k data devices and of m coding devices of this geometry.
void require_context(Engine engine, Direction direction, int k, int m, const ChunkGeometry &g);

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
