// The two streaming schemes that every engine runs. An engine hands them its
// kernels, how many blocks a launch has and how much dynamic shared memory it
// takes; the loops over chunk groups and stream slots live only here.
#pragma once

#include "gpu/context.h"
#include "rebuild_rows.h"
#include "pipeline/launch_shape.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

// Parameter lists shared by the kernels of all three engines.
using EncodeKernel = void (*)(int k, int out_index, int w, char *data, char *coding, int size, int work_size,
                              int packetsize, int num_of_long_in_packet);
using DecodeDataKernel = void (*)(int k, int dest_id, int w, int bitmatrix_id, int *src_ids, char *data,
                                  char *coding, int size, int work_size, int packetsize,
                                  int num_of_long_in_packet);
using DecodeCodingKernel = void (*)(int k, int out_index, int w, int bitmatrix_id, char *data, char *coding,
                                    int size, int work_size, int packetsize, int num_of_long_in_packet);

// Encodes chunk-major staging buffers: per chunk group, every slot's upload,
// then every slot's launches (one per coding device), then every slot's
// download, so that one slot's copies overlap the others' kernels. Chunk c
// runs on slot c mod 4; stream order alone protects the reuse of a slot's
// buffers. Ends with one device-wide synchronisation.
void run_chunk_pipeline(const ChunkGeometry &g, int k, int m, int w, int packetsize, const char *staged_data,
                        char *staged_coding, EncodeKernel kernel, LaunchShape launch);

// Rebuilds the plan's lost devices in the callers' per-device buffers. When
// a data device is lost it first copies the plan's src_ids to the device for
// the data kernel; then, per chunk group, the valid bytes of every survivor
// go up, the data kernel
// runs for each lost data device and then the coding kernel for each lost
// coding device (bitmatrix_id counting across both), and the rebuilt bytes
// come back. Ends with one device-wide synchronisation.
void run_decode_pipeline(const ChunkGeometry &g, const RebuildRows &plan, int packetsize, char **data_ptrs,
                         char **coding_ptrs, DecodeDataKernel data_kernel, DecodeCodingKernel coding_kernel,
                         LaunchShape launch);

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
