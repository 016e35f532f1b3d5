// An erasure list (device ids, data 0..k-1 and coding k..k+m-1, ended by -1)
// read the one way every decode reads it: an id may repeat and counts once,
// the order is free, and an id outside the devices makes the list one no
// decode takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vaskel {

struct ErasureList {
    std::vector<char> lost;  // k + m flags
    int64_t count = 0;       // distinct devices named, ids outside them not counted
    bool in_range = true;    // every id names one of the k + m devices

    // Whether a decode of m coding devices can take it.
    bool decodable(int64_t m) const { return in_range && count <= m; }
};

// The list as flags; with no list, or k or m out of range, no flags and a
// list out of range. May throw std::bad_alloc.
ErasureList read_erasures(int64_t k, int64_t m, const int *erasures);

}  // namespace vaskel
