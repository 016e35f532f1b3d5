// The engine entry points of one device; lib/entry_points.cpp forwards the
// exported C names to the device chosen for the process.
#pragma once

#include "device/seam.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

void gm_encode(int k, int m, int w, int *bitmatrix, char **data_ptrs, char **coding_ptrs, int size, int packetsize);
void sm_encode(int k, int m, int w, int *bitmatrix, char **data_ptrs, char **coding_ptrs, int size, int packetsize);
void sssm_encode(int k, int m, int w, int *bitmatrix, char **data_ptrs, char **coding_ptrs, int size,
                 int packetsize);
int gm_decode(int k, int m, int w, int *bitmatrix, int row_k_ones, int *erasures, char **data_ptrs,
              char **coding_ptrs, int size, int packetsize);
int sm_decode(int k, int m, int w, int *bitmatrix, int row_k_ones, int *erasures, char **data_ptrs,
              char **coding_ptrs, int size, int packetsize);
int sssm_decode(int k, int m, int w, int *bitmatrix, int row_k_ones, int *erasures, char **data_ptrs,
                char **coding_ptrs, int size, int packetsize);

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
