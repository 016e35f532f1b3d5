/*
 * Turns a segment's per-piece damage lists into consecutive ranges within which the set of damaged
 * pieces stays the same, so that one erasure list fits a whole range.
 */
#include "damage.h"

#include <algorithm>

void add_range(Ranges &ranges, int64_t from, int64_t to)
{
    if (!ranges.empty() && ranges.back().second >= from)
        ranges.back().second = std::max(ranges.back().second, to);
    else
        ranges.push_back({from, to});
}

std::vector<ErasedRange> erased_ranges(const Damage &damage, int64_t length)
{
    // Every edge of damage is a cut. For length 100, piece 0 damaged at [0, 40) and piece 2 at
    // [20, 60), the cuts 0, 20, 40, 60, 100 give {0}, {0, 2}, {2}, and the untouched tail is
    // dropped.
    std::vector<int64_t> cuts{0, length};
    for (const Ranges &ranges : damage)
        for (const auto &[a, b] : ranges) {
            cuts.push_back(a);
            cuts.push_back(b);
        }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<ErasedRange> out;
    for (size_t c = 0; c + 1 < cuts.size(); ++c) {
        const int64_t a = cuts[c], b = cuts[c + 1];
        std::vector<int> erased;
        for (size_t id = 0; id < damage.size(); ++id)
            for (const auto &[from, to] : damage[id])
                if (from <= a && b <= to) {
                    erased.push_back(int(id));
                    break;
                }
        if (erased.empty()) continue;
        if (!out.empty() && out.back().end == a && out.back().erased == erased)
            out.back().end = b;
        else
            out.push_back({a, b, erased});
    }
    return out;
}
