// What an engine call holds on the device for the length of the call, each
// released when the call ends.
#pragma once

#include <cstddef>

#include "device/seam.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

// Device memory that one engine call owns.
class DeviceBuffer {
public:
    DeviceBuffer(size_t bytes, const char *what);
    DeviceBuffer(const void *host, size_t bytes, const char *what);  // allocates and copies
    ~DeviceBuffer();
    DeviceBuffer(const DeviceBuffer &) = delete;
    DeviceBuffer &operator=(const DeviceBuffer &) = delete;
    template <class T> T *as() const { return static_cast<T *>(ptr_); }

private:
    void *ptr_ = nullptr;
    const char *what_;
};

// A texture object over `count` ints of device memory, and the module-level
// handle the kernels read it through; the handle is set while this lives.
class IntTexture {
public:
    IntTexture(cudaTextureObject_t &symbol, const int *elements, size_t count);
    ~IntTexture();
    IntTexture(const IntTexture &) = delete;
    IntTexture &operator=(const IntTexture &) = delete;

private:
    cudaTextureObject_t texture_ = 0;
};

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
