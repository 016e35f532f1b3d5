/*
 * Turns an erasure list into one flag per device, counting an id only when its flag is first set,
 * and reads on to the -1 past ids out of range.
 */
#include "erasure_list.h"

namespace vaskel {

ErasureList read_erasures(int64_t k, int64_t m, const int *erasures)
{
    ErasureList list;
    if (erasures == nullptr || k <= 0 || m < 0) {
        list.in_range = false;
        return list;
    }
    list.lost.assign(size_t(k + m), 0);
    for (const int *id = erasures; *id != -1; ++id) {
        if (*id < 0 || *id >= k + m) {
            list.in_range = false;
            continue;
        }
        if (!list.lost[size_t(*id)]) ++list.count;
        list.lost[size_t(*id)] = 1;
    }
    return list;
}

}  // namespace vaskel
