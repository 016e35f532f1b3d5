// The sm engine's kernels and device objects, declared once for the engine
// module and for the tests that launch its kernels themselves.
#pragma once

#include "device/seam.h"
#include "engine_limits.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

// Byte r*(k*w) + c is entry (r, c) of the matrix a call uploads: 0xFF for a
// set entry of the bitmatrix (an encode) or of the rebuilding rows of the
// lost devices (a decode).
// nvcc, compiling without relocatable device code, takes a __constant__
// only where it is defined: the module defines these, and only the CPU
// device's compile needs them declared for others.
#ifndef __CUDACC__
extern VASKEL_CONSTANT char CONST_DEV_BITMATRIX_CHAR[kMaskBytes];
#endif

VASKEL_KERNEL sm_bitmatrix_encode_dotprod_kernel(int k, int out_index, int w, char *data, char *coding, int size,
                                                 int work_size, int packetsize, int num_of_long_in_packet);
VASKEL_KERNEL sm_bitmatrix_encode_with_m_dotprod_kernel(int k, int m, int w, char *data, char *coding, int size,
                                                        int work_size, int packetsize, int num_of_long_in_packet);
VASKEL_KERNEL sm_bitmatrix_decode_data_dotprod_kernel(int k, int dest_id, int w, int bitmatrix_id, int *src_ids,
                                                      char *data, char *coding, int size, int work_size,
                                                      int packetsize, int num_of_long_in_packet);
VASKEL_KERNEL sm_bitmatrix_decode_coding_dotprod_kernel(int k, int out_index, int w, int bitmatrix_id, char *data,
                                                        char *coding, int size, int work_size, int packetsize,
                                                        int num_of_long_in_packet);

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
