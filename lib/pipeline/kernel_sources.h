// Where the kernels find their source and destination devices in a stream
// slot's buffers, which hold one chunk of each device `size` bytes apart.
// Each kernel names its sources and destinations with one of these, so that
// the block programs take them as template parameters.
#pragma once

#include "device/seam.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

// Device j of a slot buffer: the data devices as sources of an encode or of
// rebuilt coding, the coding devices as destinations of an encode.
struct SlotDevices {
    char *base;
    int size;
    VASKEL_DEVICE_FN char *operator()(int j) const { return base + size_t(j) * size; }
};

// Survivor src_ids[l] of a decode: a data device below k, a coding device
// from k on.
struct Survivors {
    const int *src_ids;
    int k;
    char *data, *coding;
    int size;
    VASKEL_DEVICE_FN char *operator()(int l) const
    {
        const int id = src_ids[l];
        return id < k ? data + size_t(id) * size : coding + size_t(id - k) * size;
    }
};

// The one device a decode kernel rebuilds, whichever row block it takes.
struct OneDevice {
    char *device;
    VASKEL_DEVICE_FN char *operator()(int) const { return device; }
};

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
