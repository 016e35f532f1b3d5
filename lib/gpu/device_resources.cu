#include "gpu/device_resources.h"

#include <cstring>

#include "gpu/runtime_check.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

DeviceBuffer::DeviceBuffer(size_t bytes, const char *what) : what_(what)
{
    check(cudaMalloc(&ptr_, bytes), what);
}

DeviceBuffer::DeviceBuffer(const void *host, size_t bytes, const char *what) : DeviceBuffer(bytes, what)
{
    check(cudaMemcpy(ptr_, host, bytes, cudaMemcpyHostToDevice), what);
}

DeviceBuffer::~DeviceBuffer() { check(cudaFree(ptr_), what_); }

IntTexture::IntTexture(cudaTextureObject_t &symbol, const int *elements, size_t count)
{
    cudaResourceDesc resource;
    std::memset(&resource, 0, sizeof resource);
    resource.resType = cudaResourceTypeLinear;
    resource.res.linear.devPtr = const_cast<int *>(elements);
    resource.res.linear.desc = cudaCreateChannelDesc<int>();
    resource.res.linear.sizeInBytes = count * sizeof(int);
    cudaTextureDesc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.addressMode[0] = cudaAddressModeClamp;
    desc.filterMode = cudaFilterModePoint;
    desc.readMode = cudaReadModeElementType;
    desc.normalizedCoords = 0;
    check(cudaCreateTextureObject(&texture_, &resource, &desc, nullptr), "cudaCreateTextureObject");
    check(cudaMemcpyToSymbol(symbol, &texture_, sizeof texture_), "cudaMemcpyToSymbol (texture handle)");
}

IntTexture::~IntTexture() { check(cudaDestroyTextureObject(texture_), "cudaDestroyTextureObject"); }

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
