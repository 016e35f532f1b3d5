// The device seam. Engine modules, the pipelines and the GPU context are
// compiled once per device: by nvcc for CUDA and by the host compiler for the
// CPU device. This header gives both compilations the same vocabulary:
//
//   namespace vaskel::VASKEL_DEVICE_NS    cuda_device or cpu_device
//   VASKEL_KERNEL name(params) { ... }    a kernel, written as a block program
//   VASKEL_DEVICE_FN                      a device function the kernels call
//   VASKEL_CONSTANT                       a module-level constant array
//   for_each_thread([&](unsigned t) {})   one region of the block program; a
//                                         thread that returns ends the region
//   block_barrier()                       between two regions
//   block_index(), block_size()           blockIdx.x, blockDim.x
//   dynamic_shared<T>()                   the block's dynamic shared memory
//   fetch_int(texture, i)                 tex1Dfetch<int>
//   load_word(p), store_word(p, v)        8-byte words of device memory
//   low_bit(v)                            index of the lowest set bit, v != 0
//   launch_kernel(kernel, grid, block, shared_bytes, stream, args...)
//
// Under nvcc a region runs once in each GPU thread and the barrier is
// __syncthreads(); on the CPU device a region is a loop over the block's
// threads and the barrier is the end of that loop. Every thread therefore
// reaches every barrier on both devices, and a CPU block is one plain call.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef __CUDACC__

#include <cuda_runtime.h>

#define VASKEL_DEVICE_NS cuda_device
#define VASKEL_KERNEL __global__ void
#define VASKEL_DEVICE_FN __device__ __forceinline__
#define VASKEL_CONSTANT __constant__

namespace vaskel {
namespace cuda_device {

template <class F> __device__ __forceinline__ void for_each_thread(F &&region) { region(threadIdx.x); }
__device__ __forceinline__ void block_barrier() { __syncthreads(); }
__device__ __forceinline__ unsigned block_index() { return blockIdx.x; }
__device__ __forceinline__ unsigned block_size() { return blockDim.x; }
template <class T> __device__ __forceinline__ T *dynamic_shared()
{
    extern __shared__ uint64_t vaskel_shared_words[];
    return reinterpret_cast<T *>(vaskel_shared_words);
}
__device__ __forceinline__ int fetch_int(cudaTextureObject_t texture, int i) { return tex1Dfetch<int>(texture, i); }
__device__ __forceinline__ uint64_t load_word(const char *p) { return *reinterpret_cast<const uint64_t *>(p); }
__device__ __forceinline__ void store_word(char *p, uint64_t v) { *reinterpret_cast<uint64_t *>(p) = v; }
__device__ __forceinline__ unsigned low_bit(unsigned v) { return unsigned(__ffs(int(v))) - 1; }

template <class... P, class... A>
cudaError_t launch_kernel(void (*kernel)(P...), dim3 grid, dim3 block, size_t shared_bytes,
                          cudaStream_t stream, A... args)
{
    kernel<<<grid, block, shared_bytes, stream>>>(static_cast<P>(args)...);
    return cudaGetLastError();
}

}  // namespace cuda_device
}  // namespace vaskel

#else  // the CPU device

#include "cpu/cpu_runtime.h"

#define VASKEL_DEVICE_NS cpu_device
#define VASKEL_KERNEL void
#define VASKEL_DEVICE_FN inline __attribute__((always_inline))
#define VASKEL_CONSTANT

namespace vaskel {
namespace cpu_device {

using namespace ::vaskel::cpu_runtime;

template <class F> inline __attribute__((always_inline)) void for_each_thread(F &&region)
{
    const unsigned n = current_block().block_dim.x;
#ifdef VASKEL_STRICT_DEVICE
    enter_region();
#endif
    for (unsigned t = 0; t < n; ++t) region(t);
#ifdef VASKEL_STRICT_DEVICE
    leave_region();
#endif
}
#ifdef VASKEL_STRICT_DEVICE
inline void block_barrier() { check_barrier(); }
#else
inline void block_barrier() {}
#endif
inline unsigned block_index() { return current_block().block_idx.x; }
inline unsigned block_size() { return current_block().block_dim.x; }
template <class T> inline T *dynamic_shared() { return static_cast<T *>(current_block().shared); }
VASKEL_DEVICE_FN int fetch_int(cudaTextureObject_t texture, int i) { return tex1Dfetch<int>(texture, i); }
VASKEL_DEVICE_FN uint64_t load_word(const char *p)
{
    uint64_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
VASKEL_DEVICE_FN void store_word(char *p, uint64_t v) { __builtin_memcpy(p, &v, sizeof v); }
VASKEL_DEVICE_FN unsigned low_bit(unsigned v) { return unsigned(__builtin_ctz(v)); }

}  // namespace cpu_device
}  // namespace vaskel

#endif
