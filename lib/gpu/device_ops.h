// What the exported entry points need of a device, as a table of functions:
// one table per device, chosen once per process.
#pragma once

#include <cstddef>

namespace vaskel {

struct DeviceOps {
    bool (*answers)();  // a device of this kind is there to run on
    int (*set_device)(int device);
    int (*device_reset)();
    int (*host_alloc)(void **ptr, size_t size, bool write_combined);
    int (*host_free)(void *ptr);
    void (*init)(int k, int m, int w, int packetsize);
    void (*cleanup)();
    // Whether a context is made, and the parameters it was made with.
    bool (*context_made)(int *k, int *m, int *w, int *packetsize);
    void (*gm_encode)(int, int, int, int *, char **, char **, int, int);
    void (*sm_encode)(int, int, int, int *, char **, char **, int, int);
    void (*sssm_encode)(int, int, int, int *, char **, char **, int, int);
    int (*gm_decode)(int, int, int, int *, int, int *, char **, char **, int, int);
    int (*sm_decode)(int, int, int, int *, int, int *, char **, char **, int, int);
    int (*sssm_decode)(int, int, int, int *, int, int *, char **, char **, int, int);
    const char *(*name)();  // "CPU device", or the GPU's own name
};

// The device chosen once per process (lib/entry_points.cpp).
const DeviceOps &device();

namespace cpu_device {
extern const DeviceOps ops;
}
namespace cuda_device {
extern const DeviceOps ops;
}

}  // namespace vaskel
