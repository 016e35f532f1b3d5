// The gm engine's kernels and device objects, declared once for the engine
// module and for the tests that launch its kernels themselves.
#pragma once

#include <cstddef>

#include "device/seam.h"
#include "gpu/device_resources.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

extern int *dev_bitmatrix;
// nvcc, compiling without relocatable device code, takes a __constant__
// only where it is defined: the module defines these, and only the CPU
// device's compile needs them declared for others.
#ifndef __CUDACC__
extern VASKEL_CONSTANT cudaTextureObject_t tex_bitmatrix;        // the bitmatrix of an encode
extern VASKEL_CONSTANT cudaTextureObject_t tex_decoding_matrix;  // the rows of a decode's lost devices
#endif

VASKEL_KERNEL gm_bitmatrix_encode_dotprod_kernel(int k, int out_index, int w, char *data, char *coding, int size,
                                                 int work_size, int packetsize, int num_of_long_in_packet);
VASKEL_KERNEL gm_bitmatrix_encode_with_m_dotprod_kernel(int k, int m, int w, char *data, char *coding, int size,
                                                        int work_size, int packetsize, int num_of_long_in_packet);
VASKEL_KERNEL gm_bitmatrix_decode_data_dotprod_kernel(int k, int dest_id, int w, int bitmatrix_id, int *src_ids,
                                                      char *data, char *coding, int size, int work_size,
                                                      int packetsize, int num_of_long_in_packet);
VASKEL_KERNEL gm_bitmatrix_decode_coding_dotprod_kernel(int k, int out_index, int w, int bitmatrix_id, char *data,
                                                        char *coding, int size, int work_size, int packetsize,
                                                        int num_of_long_in_packet);

// An encode's bitmatrix in device memory (dev_bitmatrix), which the encode
// kernels read through tex_bitmatrix while this lives.
class BoundBitmatrix {
public:
    BoundBitmatrix(const int *bitmatrix, size_t elements);
    ~BoundBitmatrix();
    BoundBitmatrix(const BoundBitmatrix &) = delete;
    BoundBitmatrix &operator=(const BoundBitmatrix &) = delete;

private:
    DeviceBuffer matrix_;
    IntTexture bound_;
};

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
