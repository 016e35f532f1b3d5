#include "gpu/device_ops.h"

#include "gpu/context.h"
#include "gpu/engine_calls.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

namespace {

bool answers()
{
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        (void)cudaGetLastError();  // no device is an answer, not a failure
        return false;
    }
    return count > 0;
}

int set_device(int device) { return cudaSetDevice(device); }
int device_reset() { return cudaDeviceReset(); }

int host_alloc(void **ptr, size_t size, bool write_combined)
{
    return cudaHostAlloc(ptr, size, write_combined ? cudaHostAllocWriteCombined : cudaHostAllocDefault);
}

int host_free(void *ptr) { return cudaFreeHost(ptr); }

const char *name()
{
#ifdef __CUDACC__
    static char text[sizeof(cudaDeviceProp::name) + 1];
    static const bool named = [] {
        int current = 0;
        cudaDeviceProp prop;
        if (cudaGetDevice(&current) != cudaSuccess || cudaGetDeviceProperties(&prop, current) != cudaSuccess) {
            (void)cudaGetLastError();
            return false;
        }
        for (size_t i = 0; i < sizeof prop.name && prop.name[i] != 0; ++i) text[i] = prop.name[i];
        return true;
    }();
    return named ? text : "CUDA device";
#else
    return "CPU device";
#endif
}

}  // namespace

const DeviceOps ops = {answers,      set_device,      device_reset, host_alloc,  host_free,
                       context_init, context_cleanup, context_made, gm_encode,    sm_encode,   sssm_encode,
                       gm_decode,    sm_decode,       sssm_decode, name};

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
