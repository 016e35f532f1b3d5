// The rows of a window, in passes: a pass's pairs of terms shared by several
// rows become temporaries (greedy, the most shared first, the shortest-lived
// among equals); then the sources are streamed once, in address order, each
// XORed into the accumulators of the rows and temporaries that hold it. Loads
// bound the code made of it, not XORs: a pass keeps each source to one load.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace vaskel {
namespace cpu_engine {

// Pair search counts every pair of terms of a pass: beyond this many sources
// it would cost more planning than it saves, and the pass streams plainly.
constexpr int kMostPairSources = 160;

enum class Kind : uint8_t { temp, accumulate, accumulate2, store, zero };

struct VirtualOp {
    Kind kind;
    int dst;  // the temporary or the row's accumulator
    int a;    // operands: a temporary's two, an accumulation's one (two for accumulate2)
    int b;
};

struct Pass {
    int sources = 0;                            // terms 0..sources-1
    std::vector<int> rows;                      // global output rows
    std::vector<std::pair<int, int>> temps;     // term sources + t = first ^ second
    std::vector<VirtualOp> ops;                 // values: terms, then sources + temps + row
    int values() const { return sources + int(temps.size()) + int(rows.size()); }
    int row_value(int r) const { return sources + int(temps.size()) + r; }
};

// Rows [first_row, first_row + rows) of the matrix (outputs by `sources`
// entries, 0 or 1) as one pass; pairs shared by min_shared rows or more
// become temporaries. With `fuse`, a row takes its terms two at a time
// (three-input XORs).
Pass make_pass(const std::vector<uint8_t> &matrix, int sources, int first_row, int rows, int min_shared, bool fuse);

}  // namespace cpu_engine
}  // namespace vaskel
