// The host side's answer to a failed runtime call under an entry point,
// which cannot return an error.
#pragma once

#include "device/seam.h"
#include "gpu/refuse.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

// Every runtime status is checked: a failure ends the process with one line
// naming the call, rather than letting wrong bytes pass for a result.
inline void check(cudaError_t status, const char *call)
{
    if (status != cudaSuccess) runtime_failure(call, cudaGetErrorString(status));
}

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
