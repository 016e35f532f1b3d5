// Rounding and splitting an input into k padded data devices.
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gpu/checked_call.h"
#include "gpu/refuse.h"
#include "vaskel.h"

extern "C" {

int64_t roundUpToNearestValue(int64_t value, int multiple)
{
    if (multiple <= 0 || value % multiple == 0) return value;  // nothing to round to
    // 64-bit throughout, so that values of 2^31 and more round correctly too;
    // a multiple past INT64_MAX saturates rather than wrap to a negative.
    const int64_t quotient = value / multiple + 1;
    if (quotient > INT64_MAX / multiple) return INT64_MAX;
    return quotient * multiple;
}

void paddingZeroAndSplitData(const char *data, int64_t size, int k, int w, int packetsize, char ***data_ptrs,
                             int64_t *size_per_split)
{
    const char *entry = "paddingZeroAndSplitData";
    const int64_t stripe = int64_t(w) * packetsize;
    if (data_ptrs == nullptr || size_per_split == nullptr || (data == nullptr && size != 0))
        vaskel::refuse("%s: data, data_ptrs and size_per_split must not be NULL", entry);
    // A size of 2^31 and more would break the limit below anyway; refused
    // first, so that the rounding never nears INT64_MAX.
    if (size >= vaskel::kByteLimit)
        vaskel::refuse("%s: size is %" PRId64 " bytes; byte counts must stay below 2^31", entry, size);
    if (k <= 0 || stripe <= 0 || stripe >= vaskel::kByteLimit || size < 0)
        vaskel::refuse("%s: needs k > 0, 0 < w * packetsize < 2^31 and size >= 0 (k %d, w %d, packetsize %d, size "
                       "%" PRId64 ")",
                       entry, k, w, packetsize, size);
    const int64_t per_device = roundUpToNearestValue(roundUpToNearestValue(size, k) / k, static_cast<int>(stripe));
    const int64_t total = k * per_device;
    if (total >= vaskel::kByteLimit)
        vaskel::refuse("%s: %d devices of %" PRId64 " bytes make %" PRId64 " bytes; byte counts must stay below 2^31",
                       entry, k, per_device, total);

    void *block = nullptr;
    int status = mallocHost(&block, static_cast<unsigned>(total), 0, false);
    if (status != 0 || (block == nullptr && total != 0))
        vaskel::refuse("%s: mallocHost of %" PRId64 " bytes failed (status %d)", entry, total, status);
    char **devices = static_cast<char **>(std::malloc(size_t(k) * sizeof(char *)));
    if (devices == nullptr) vaskel::refuse("%s: out of memory for %d device pointers", entry, k);

    char *bytes = static_cast<char *>(block);
    if (size != 0) std::memcpy(bytes, data, size_t(size));
    if (total != size) std::memset(bytes + size, 0, size_t(total - size));
    for (int i = 0; i < k; ++i) devices[i] = bytes + i * per_device;
    *data_ptrs = devices;
    *size_per_split = per_device;
}

}  // extern "C"
