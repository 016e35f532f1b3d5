// Where a segment's pieces are lost or damaged, as byte ranges per piece,
// and the segment cut into the ranges that one decode call rebuilds.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

// Byte ranges [first, second) of one piece in a segment, in increasing order.
using Ranges = std::vector<std::pair<int64_t, int64_t>>;

// The ranges of every piece, by device id.
using Damage = std::vector<Ranges>;

// Adds [from, to) after the ranges there are, joined to the last one where
// they touch or overlap.
void add_range(Ranges &ranges, int64_t from, int64_t to);

// Bytes [begin, end) of a segment, a whole number of stripes, and the
// devices lost or damaged there: one decode call's work.
struct ErasedRange {
    int64_t begin, end;
    std::vector<int> erased;  // increasing ids
};

// The segment of `length` bytes cut where the set of damaged devices
// changes; where nothing is damaged is left out.
std::vector<ErasedRange> erased_ranges(const Damage &damage, int64_t length);
