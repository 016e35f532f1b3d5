// The two streaming schemes that every engine runs. An engine hands them its
// kernels, how many blocks a launch has and how much dynamic shared memory it
// takes; the loops over chunk groups and stream slots live only here.
#pragma once

#include "context.h"
#include "decode_plan.h"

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

struct LaunchShape {
    unsigned blocks;      // of kThreadsPerBlock threads
    size_t shared_bytes;  // dynamic shared memory per block
};

// One thread per 8-byte word of one device's chunk: the encoders' grid, and
// that of the sm and sssm decoders.
inline unsigned word_blocks(const ChunkGeometry &g)
{
    return static_cast<unsigned>((g.chunk / 8 + kThreadsPerBlock - 1) / kThreadsPerBlock);
}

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
void run_decode_pipeline(const ChunkGeometry &g, const DecodePlan &plan, int packetsize, char **data_ptrs,
                         char **coding_ptrs, DecodeDataKernel data_kernel, DecodeCodingKernel coding_kernel,
                         LaunchShape launch);

// The chunk in a stream slot's buffers of survivor src_ids[l]: a data device
// below k, a coding device from k on.
VASKEL_DEVICE_FN char *survivor_chunk(const int *src_ids, int l, int k, char *data, char *coding, int size)
{
    const int id = src_ids[l];
    return id < k ? data + size_t(id) * size : coding + size_t(id - k) * size;
}

// Device memory that one engine call owns, released when the call ends.
class DeviceBuffer {
public:
    DeviceBuffer(size_t bytes, const char *what);
    DeviceBuffer(const void *host, size_t bytes, const char *what);  // allocates and copies
    ~DeviceBuffer();
    DeviceBuffer(const DeviceBuffer &) = delete;
    DeviceBuffer &operator=(const DeviceBuffer &) = delete;
    template <class T> T *as() const { return static_cast<T *>(ptr_); }

private:
    void *ptr_ = nullptr;
    const char *what_;
};

// A texture object over `count` ints of device memory, and the module-level
// handle the kernels read it through; the handle is set while this lives.
class IntTexture {
public:
    IntTexture(cudaTextureObject_t &symbol, const int *elements, size_t count);
    ~IntTexture();
    IntTexture(const IntTexture &) = delete;
    IntTexture &operator=(const IntTexture &) = delete;

private:
    cudaTextureObject_t texture_ = 0;
};

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
