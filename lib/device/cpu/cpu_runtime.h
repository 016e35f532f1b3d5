// The CPU device: the part of the CUDA runtime that vaskel uses, run on the
// host's cores. Names and behaviour follow the CUDA runtime's documentation so
// that one source serves both devices; everything lives in vaskel::cpu_runtime so that
// a program may link this library and libcudart side by side.
//
// What callers may rely on:
// - A stream runs its work in issue order on a thread of its own; different
//   streams run concurrently. Kernel blocks of every stream share one worker
//   pool (workers/worker_pool.h).
// - The legacy default stream (stream 0) is asynchronous as on CUDA: its work
//   starts after all work issued earlier on the other streams, their later
//   work waits for it, and a launch or cudaMemcpyAsync on it returns at once.
//   The synchronous calls (cudaMemcpy, cudaMemset, cudaMemcpyToSymbol) are
//   its work too and have finished when they return.
// - An event wait (cudaStreamWaitEvent, cudaEventSynchronize) waits for the
//   record that was the event's latest when the wait was made, and no other.
// - Launches are checked as a compute capability 7.5 device checks them; a
//   refused launch runs nothing and leaves its error for cudaGetLastError.
// - Device memory is ordinary heap memory of exactly the asked size, so the
//   sanitizers see a kernel that strays outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

namespace vaskel {
namespace cpu_runtime {

enum cudaError_t {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    cudaErrorNotSupported = 801,
};

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

constexpr unsigned cudaHostAllocDefault = 0;
constexpr unsigned cudaHostAllocPortable = 1;
constexpr unsigned cudaHostAllocMapped = 2;
constexpr unsigned cudaHostAllocWriteCombined = 4;

constexpr unsigned cudaEventDefault = 0;
constexpr unsigned cudaEventBlockingSync = 1;
constexpr unsigned cudaEventDisableTiming = 2;
constexpr unsigned cudaEventInterprocess = 4;

constexpr unsigned cudaDeviceScheduleAuto = 0;
constexpr unsigned cudaDeviceScheduleSpin = 1;
constexpr unsigned cudaDeviceScheduleYield = 2;
constexpr unsigned cudaDeviceScheduleBlockingSync = 4;
constexpr unsigned cudaDeviceMapHost = 8;
constexpr unsigned cudaDeviceLmemResizeToMax = 16;

struct dim3 {
    unsigned x, y, z;
    constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
};

struct StreamRecord;
struct EventRecord;
typedef StreamRecord *cudaStream_t;
typedef EventRecord *cudaEvent_t;

// ---- errors ------------------------------------------------------------
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char *cudaGetErrorString(cudaError_t error);
const char *cudaGetErrorName(cudaError_t error);

// ---- device ------------------------------------------------------------
cudaError_t cudaGetDeviceCount(int *count);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaSetDeviceFlags(unsigned flags);
cudaError_t cudaDeviceSynchronize();
// Waits for all work, then releases every stream, event, texture object and
// allocation of the device, as a context reset does.
cudaError_t cudaDeviceReset();

// ---- memory ------------------------------------------------------------
cudaError_t cudaMalloc(void **ptr, size_t size);
cudaError_t cudaFree(void *ptr);
cudaError_t cudaHostAlloc(void **ptr, size_t size, unsigned flags);
cudaError_t cudaMallocHost(void **ptr, size_t size);
cudaError_t cudaFreeHost(void *ptr);
cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);
cudaError_t cudaMemset(void *dst, int value, size_t count);

// Copies into a module-level array (a "constant symbol"): bounds are checked
// against the symbol's own size.
cudaError_t copy_to_symbol(void *symbol, size_t symbol_size, const void *src, size_t count,
                           size_t offset, cudaMemcpyKind kind);
template <class T>
cudaError_t cudaMemcpyToSymbol(const T &symbol, const void *src, size_t count, size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice)
{
    return copy_to_symbol(const_cast<void *>(static_cast<const void *>(&symbol)), sizeof(T), src,
                          count, offset, kind);
}

// ---- streams and events ----------------------------------------------------
cudaError_t cudaStreamCreate(cudaStream_t *stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned flags = 0);
cudaError_t cudaEventCreate(cudaEvent_t *event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned flags);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float *ms, cudaEvent_t start, cudaEvent_t end);

// ---- texture objects over linear memory ------------------------------------
typedef unsigned long long cudaTextureObject_t;

enum cudaResourceType {
    cudaResourceTypeArray = 0,
    cudaResourceTypeMipmappedArray = 1,
    cudaResourceTypeLinear = 2,
    cudaResourceTypePitch2D = 3,
};
enum cudaChannelFormatKind {
    cudaChannelFormatKindSigned = 0,
    cudaChannelFormatKindUnsigned = 1,
    cudaChannelFormatKindFloat = 2,
    cudaChannelFormatKindNone = 3,
};
enum cudaTextureAddressMode {
    cudaAddressModeWrap = 0,
    cudaAddressModeClamp = 1,
    cudaAddressModeMirror = 2,
    cudaAddressModeBorder = 3,
};
enum cudaTextureFilterMode { cudaFilterModePoint = 0, cudaFilterModeLinear = 1 };
enum cudaTextureReadMode { cudaReadModeElementType = 0, cudaReadModeNormalizedFloat = 1 };

struct cudaChannelFormatDesc {
    int x, y, z, w;
    cudaChannelFormatKind f;
};
template <class T> cudaChannelFormatDesc cudaCreateChannelDesc();
template <> inline cudaChannelFormatDesc cudaCreateChannelDesc<int>()
{
    return {32, 0, 0, 0, cudaChannelFormatKindSigned};
}

struct cudaResourceDesc {
    cudaResourceType resType;
    union {
        struct {
            void *devPtr;
            cudaChannelFormatDesc desc;
            size_t sizeInBytes;
        } linear;
    } res;
};
struct cudaTextureDesc {
    cudaTextureAddressMode addressMode[3];
    cudaTextureFilterMode filterMode;
    cudaTextureReadMode readMode;
    int normalizedCoords;
};
struct cudaResourceViewDesc;

// Only what vaskel needs: one signed 32-bit channel over linear device memory,
// element-type reads, unnormalised coordinates.
cudaError_t cudaCreateTextureObject(cudaTextureObject_t *texture, const cudaResourceDesc *resource,
                                    const cudaTextureDesc *desc, const cudaResourceViewDesc *view);
cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texture);

struct TextureRecord {
    const int *elements;
    long long count;
};
template <class T> T tex1Dfetch(cudaTextureObject_t texture, int index);
// Clamp addressing: an index outside the texture reads its nearest element.
template <> inline int tex1Dfetch<int>(cudaTextureObject_t texture, int index)
{
    const TextureRecord *t = reinterpret_cast<const TextureRecord *>(texture);
    if (t->count == 0) return 0;
    long long i = index < 0 ? 0 : index;
    if (i >= t->count) i = t->count - 1;
    return t->elements[i];
}

// ---- kernels -----------------------------------------------------------------
// What a block program sees of the block it runs: set by the launcher on the
// worker thread before each block.
struct BlockContext {
    dim3 block_idx;
    dim3 block_dim;
    void *shared;
    const void *kernel;      // for the messages that name it
    bool in_region = false;  // inside for_each_thread, where the block is strict
};
const BlockContext &current_block();

// The rules of a block program, checked where VASKEL_STRICT_DEVICE is defined
// (debug and sanitizer builds): a barrier or a region inside a region would
// compile on both devices and run differently, so either ends the process
// with a message naming the kernel. Those builds also fill each block's
// shared memory with a poison pattern before it runs, so that a word read
// before it is staged shows in the results, as the garbage a GPU leaves does.
void enter_region();
void leave_region();
void check_barrier();

// Checks a launch as a compute capability 7.5 device does and, when it is
// accepted, queues it on the stream. run_block(closure) runs one block; the
// closure is destroyed by destroy(closure) once the grid has run. kernel is
// the kernel's address, for messages.
cudaError_t launch_grid(dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream, const void *kernel,
                        void (*run_block)(void *closure), void *closure, void (*destroy)(void *closure));

template <class... P, class... A>
cudaError_t launch_kernel(void (*kernel)(P...), dim3 grid, dim3 block, size_t shared_bytes,
                          cudaStream_t stream, A... args)
{
    struct Closure {
        void (*kernel)(P...);
        std::tuple<P...> args;
    };
    Closure *closure = new Closure{kernel, std::tuple<P...>(static_cast<P>(args)...)};
    return launch_grid(
        grid, block, shared_bytes, stream, reinterpret_cast<const void *>(kernel),
        [](void *c) {
            Closure *self = static_cast<Closure *>(c);
            std::apply(self->kernel, self->args);
        },
        closure, [](void *c) { delete static_cast<Closure *>(c); });
}

}  // namespace cpu_runtime
}  // namespace vaskel
