// The sssm engine's kernels and device objects, declared once for the engine
// module and for the tests that launch its kernels themselves.
#pragma once

#include <cstdint>

#include "device/seam.h"
#include "engine_limits.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

// Entry n of the schedule: a source device numbered from 1 (0 ends a row)
// and the bit column of that device. Row r holds k*w + 1 entries from
// r * (k*w + 1), so its last entry is always 0 and a walk stays in its row.
// "Schdeule" is misspelt, and stays so: these are the names callers and
// their tools know the engine's constant arrays by.
// nvcc, compiling without relocatable device code, takes a __constant__
// only where it is defined: the module defines these, and only the CPU
// device's compile needs them declared for others.
#ifndef __CUDACC__
extern VASKEL_CONSTANT uint16_t ConstSchdeuleDevMatrixData[kScheduleEntries];
extern VASKEL_CONSTANT uint16_t ConstSchdeuleDevMatrixColumn[kScheduleEntries];
#endif

VASKEL_KERNEL sssm_bitmatrix_encode_dotprod_kernel(int k, int out_index, int w, char *data, char *coding, int size,
                                                   int work_size, int packetsize, int num_of_long_in_packet);
VASKEL_KERNEL sssm_bitmatrix_encode_with_m_dotprod_kernel(int k, int m, int w, char *data, char *coding, int size,
                                                          int work_size, int packetsize, int num_of_long_in_packet);
VASKEL_KERNEL sssm_bitmatrix_decode_data_dotprod_kernel(int k, int dest_id, int w, int bitmatrix_id, int *src_ids,
                                                        char *data, char *coding, int size, int work_size,
                                                        int packetsize, int num_of_long_in_packet);
VASKEL_KERNEL sssm_bitmatrix_decode_coding_dotprod_kernel(int k, int out_index, int w, int bitmatrix_id,
                                                          char *data, char *coding, int size, int work_size,
                                                          int packetsize, int num_of_long_in_packet);

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
