// The exported C entry points. Each forwards to the device chosen once per
// process: CUDA when it is built in and a device answers, else the CPU device.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_ops.h"
#include "vaskel.h"

namespace vaskel {

namespace {

// Takes CUDA first and falls back to the CPU table. Without VASKEL_WITH_CUDA the probe and the
// message are compiled out, so the CPU table is returned unconditionally.
const DeviceOps &choose()
{
#ifdef VASKEL_WITH_CUDA
    if (cuda_device::ops.answers()) return cuda_device::ops;
    // Silent unless asked: the CPU device is a normal place to run.
    const char *verbose = std::getenv("VASKEL_VERBOSE");
    // Unset, empty and exactly "0" all keep quiet; other values, even "00" or "no", print the
    // line.
    if (verbose != nullptr && *verbose != 0 && std::strcmp(verbose, "0") != 0)
        std::fprintf(stderr, "vaskel: no CUDA device answers; running on the CPU device\n");
#endif
    return cpu_device::ops;
}

}  // namespace

const DeviceOps &device()
{
    // The static is initialised once, even when several threads arrive together, so the probe and
    // its message run at most once. Whichever entry point is called first triggers the choice, and
    // a GPU that appears later is not picked up.
    static const DeviceOps &chosen = choose();
    return chosen;
}

}  // namespace vaskel

using vaskel::device;

extern "C" {

void vaskel_cuda_init(int k, int m, int w, int packetsize, int *bitmatrix)
{
    (void)bitmatrix;
    // The matrix is dropped here because each encode and decode call passes its own.
    device().init(k, m, w, packetsize);
}

void vaskel_cuda_cleanup(void) { device().cleanup(); }

int vaskel_cuda_set_device(int dev) { return device().set_device(dev); }

int vaskel_cuda_device_reset(void) { return device().device_reset(); }

// Compares the addresses of the tables, not their contents, so device() must keep returning a
// reference to the table itself and never a copy. Asking this first also fixes the choice of
// device.
int vaskel_cuda_uses_gpu(void) { return &device() != &vaskel::cpu_device::ops; }

void vaskel_cuda_gm_bitmatrix_encode(int k, int m, int w, int *bitmatrix, char **data_ptrs, char **coding_ptrs,
                                     int size, int packetsize)
{
    device().gm_encode(k, m, w, bitmatrix, data_ptrs, coding_ptrs, size, packetsize);
}

void vaskel_cuda_sm_bitmatrix_encode(int k, int m, int w, int *bitmatrix, char **data_ptrs, char **coding_ptrs,
                                     int size, int packetsize)
{
    device().sm_encode(k, m, w, bitmatrix, data_ptrs, coding_ptrs, size, packetsize);
}

void vaskel_cuda_sssm_bitmatrix_encode(int k, int m, int w, int *bitmatrix, char **data_ptrs, char **coding_ptrs,
                                       int size, int packetsize)
{
    device().sssm_encode(k, m, w, bitmatrix, data_ptrs, coding_ptrs, size, packetsize);
}

int vaskel_cuda_gm_bitmatrix_decode(int k, int m, int w, int *bitmatrix, int row_k_ones, int *erasures,
                                    char **data_ptrs, char **coding_ptrs, int size, int packetsize)
{
    return device().gm_decode(k, m, w, bitmatrix, row_k_ones, erasures, data_ptrs, coding_ptrs, size, packetsize);
}

int vaskel_cuda_sm_bitmatrix_decode(int k, int m, int w, int *bitmatrix, int row_k_ones, int *erasures,
                                    char **data_ptrs, char **coding_ptrs, int size, int packetsize)
{
    return device().sm_decode(k, m, w, bitmatrix, row_k_ones, erasures, data_ptrs, coding_ptrs, size, packetsize);
}

int vaskel_cuda_sssm_bitmatrix_decode(int k, int m, int w, int *bitmatrix, int row_k_ones, int *erasures,
                                      char **data_ptrs, char **coding_ptrs, int size, int packetsize)
{
    return device().sssm_decode(k, m, w, bitmatrix, row_k_ones, erasures, data_ptrs, coding_ptrs, size,
                                packetsize);
}

int mallocHost(void **ptr, unsigned int size, int kind, bool wc)
{
    // Only kind 0 reaches the device's allocator; for other kinds wc has no effect.
    if (kind == 0) return device().host_alloc(ptr, size, wc);
    *ptr = std::malloc(size);
    // malloc(0) may return null, so a null pointer counts as failure only when bytes were asked
    // for.
    return *ptr != nullptr || size == 0 ? 0 : -1;
}

int freeHost(void *ptr, int kind)
{
    // The kind must be the one given to mallocHost, since memory from one allocator cannot be
    // released by the other.
    if (kind == 0) return device().host_free(ptr);
    std::free(ptr);
    return 0;
}

}  // extern "C"
