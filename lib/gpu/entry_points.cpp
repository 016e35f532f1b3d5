// The exported C entry points. Each forwards to the device chosen once per
// process: CUDA when it is built in and a device answers, else the CPU device.
#include <cstdlib>

#include "gpu/context_lock.h"
#include "gpu/device_ops.h"
#include "gpu/refuse.h"
#include "vaskel.h"
#include "verbose.h"

namespace vaskel {

namespace {

const DeviceOps &choose()
{
#ifdef VASKEL_WITH_CUDA
    if (cuda_device::ops.answers()) return cuda_device::ops;
    // Silent unless asked: the CPU device is a normal place to run.
    say("no CUDA device answers; running on the CPU device");
#endif
    return cpu_device::ops;
}

// The arrays an encoder indexes; a NULL one is refused like any other bad
// argument, before any GPU work. An empty input has no staging buffers.
void require_encode_arrays(const char *entry, const int *bitmatrix, char **data_ptrs, char **coding_ptrs,
                           int size)
{
    if (bitmatrix == nullptr) refuse("%s: bitmatrix is NULL", entry);
    if (data_ptrs == nullptr || (size != 0 && data_ptrs[0] == nullptr))
        refuse("%s: data_ptrs or data_ptrs[0] is NULL", entry);
    if (coding_ptrs == nullptr || (size != 0 && coding_ptrs[0] == nullptr))
        refuse("%s: coding_ptrs or coding_ptrs[0] is NULL", entry);
}

// The arrays a decoder reads and writes: every device of the k + m is either
// a survivor or rebuilt, so each needs its buffer unless the devices are
// empty.
bool decode_arrays_given(int k, int m, const int *bitmatrix, const int *erasures, char **data_ptrs,
                         char **coding_ptrs, int size)
{
    if (bitmatrix == nullptr || erasures == nullptr || data_ptrs == nullptr || coding_ptrs == nullptr) return false;
    if (size == 0) return true;
    for (int i = 0; i < k; ++i)
        if (data_ptrs[i] == nullptr) return false;
    for (int i = 0; i < m; ++i)
        if (coding_ptrs[i] == nullptr) return false;
    return true;
}

}  // namespace

const DeviceOps &device()
{
    static const DeviceOps &chosen = choose();
    return chosen;
}

std::unique_lock<std::mutex> lock_gpu_context()
{
    static std::mutex *context = new std::mutex();  // never destroyed: a refusal may exit while it is held
    return std::unique_lock<std::mutex>(*context);
}

}  // namespace vaskel

using vaskel::decode_arrays_given;
using vaskel::device;
using vaskel::lock_gpu_context;
using vaskel::require_encode_arrays;

extern "C" {

void vaskel_cuda_init(int k, int m, int w, int packetsize, int *bitmatrix)
{
    (void)bitmatrix;
    auto context = lock_gpu_context();
    device().init(k, m, w, packetsize);
}

void vaskel_cuda_cleanup(void)
{
    auto context = lock_gpu_context();
    device().cleanup();
}

int vaskel_cuda_set_device(int dev)
{
    auto context = lock_gpu_context();
    return device().set_device(dev);
}

int vaskel_cuda_device_reset(void)
{
    auto context = lock_gpu_context();
    return device().device_reset();
}

int vaskel_cuda_uses_gpu(void) { return &device() != &vaskel::cpu_device::ops; }

void vaskel_cuda_gm_bitmatrix_encode(int k, int m, int w, int *bitmatrix, char **data_ptrs, char **coding_ptrs,
                                     int size, int packetsize)
{
    require_encode_arrays(__func__, bitmatrix, data_ptrs, coding_ptrs, size);
    auto context = lock_gpu_context();
    device().gm_encode(k, m, w, bitmatrix, data_ptrs, coding_ptrs, size, packetsize);
}

void vaskel_cuda_sm_bitmatrix_encode(int k, int m, int w, int *bitmatrix, char **data_ptrs, char **coding_ptrs,
                                     int size, int packetsize)
{
    require_encode_arrays(__func__, bitmatrix, data_ptrs, coding_ptrs, size);
    auto context = lock_gpu_context();
    device().sm_encode(k, m, w, bitmatrix, data_ptrs, coding_ptrs, size, packetsize);
}

void vaskel_cuda_sssm_bitmatrix_encode(int k, int m, int w, int *bitmatrix, char **data_ptrs, char **coding_ptrs,
                                       int size, int packetsize)
{
    require_encode_arrays(__func__, bitmatrix, data_ptrs, coding_ptrs, size);
    auto context = lock_gpu_context();
    device().sssm_encode(k, m, w, bitmatrix, data_ptrs, coding_ptrs, size, packetsize);
}

int vaskel_cuda_gm_bitmatrix_decode(int k, int m, int w, int *bitmatrix, int row_k_ones, int *erasures,
                                    char **data_ptrs, char **coding_ptrs, int size, int packetsize)
{
    if (!decode_arrays_given(k, m, bitmatrix, erasures, data_ptrs, coding_ptrs, size)) return -1;
    auto context = lock_gpu_context();
    return device().gm_decode(k, m, w, bitmatrix, row_k_ones, erasures, data_ptrs, coding_ptrs, size, packetsize);
}

int vaskel_cuda_sm_bitmatrix_decode(int k, int m, int w, int *bitmatrix, int row_k_ones, int *erasures,
                                    char **data_ptrs, char **coding_ptrs, int size, int packetsize)
{
    if (!decode_arrays_given(k, m, bitmatrix, erasures, data_ptrs, coding_ptrs, size)) return -1;
    auto context = lock_gpu_context();
    return device().sm_decode(k, m, w, bitmatrix, row_k_ones, erasures, data_ptrs, coding_ptrs, size, packetsize);
}

int vaskel_cuda_sssm_bitmatrix_decode(int k, int m, int w, int *bitmatrix, int row_k_ones, int *erasures,
                                      char **data_ptrs, char **coding_ptrs, int size, int packetsize)
{
    if (!decode_arrays_given(k, m, bitmatrix, erasures, data_ptrs, coding_ptrs, size)) return -1;
    auto context = lock_gpu_context();
    return device().sssm_decode(k, m, w, bitmatrix, row_k_ones, erasures, data_ptrs, coding_ptrs, size,
                                packetsize);
}

int mallocHost(void **ptr, unsigned int size, int kind, bool wc)
{
    if (ptr == nullptr) return -1;
    if (kind == 0) return device().host_alloc(ptr, size, wc);
    *ptr = std::malloc(size);
    return *ptr != nullptr || size == 0 ? 0 : -1;
}

int freeHost(void *ptr, int kind)
{
    if (kind == 0) return device().host_free(ptr);
    std::free(ptr);
    return 0;
}

}  // extern "C"
