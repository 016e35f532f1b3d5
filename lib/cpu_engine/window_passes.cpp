/*
 * Plans how a group of output rows is computed from the source packets, as a list of virtual ops
 * and without emitting code. Pairs of terms common to enough rows are first factored out into
 * temporaries, which can themselves be paired again. The sources are then walked once in order,
 * each feeding the rows and temporaries that still hold it, with a row stored as soon as its last
 * term has arrived.
 */
#include "window_passes.h"

#include <algorithm>
#include <cstdlib>

namespace vaskel {
namespace cpu_engine {

Pass make_pass(const std::vector<uint8_t> &matrix, int sources, int first_row, int rows, int min_shared, bool fuse)
{
    Pass p;
    p.sources = sources;
    for (int r = 0; r < rows; ++r) p.rows.push_back(first_row + r);
    // One bit per row of the pass, so a pass can have at most 32 rows.
    std::vector<uint32_t> mask(size_t(sources), 0);  // the pass's rows that hold each term
    std::vector<int> ready(static_cast<size_t>(sources));         // where in the source stream a term is complete
    for (int s = 0; s < sources; ++s) {
        ready[size_t(s)] = s;
        for (int r = 0; r < rows; ++r)
            if (matrix[size_t(first_row + r) * size_t(sources) + size_t(s)]) mask[size_t(s)] |= 1u << r;
    }

    // min_shared must be at least 1. Each round then takes a pair out of its shared rows and puts
    // one temporary in, so the set bits shrink and the loop ends. If terms 0 and 1 are both in
    // rows 0, 1 and 2, six row terms become one temporary used three times.
    if (sources <= kMostPairSources) {
        for (;;) {
            std::vector<int> candidates;
            for (int x = 0; x < int(mask.size()); ++x)
                if (__builtin_popcount(mask[size_t(x)]) >= min_shared) candidates.push_back(x);
            int best = 0, best_a = -1, best_b = -1, best_span = 0;
            for (size_t i = 0; i < candidates.size(); ++i) {
                const int a = candidates[i];
                for (size_t j = i + 1; j < candidates.size(); ++j) {
                    const int b = candidates[j];
                    const int shared = __builtin_popcount(mask[size_t(a)] & mask[size_t(b)]);
                    if (shared < best) continue;
                    const int span = std::abs(ready[size_t(a)] - ready[size_t(b)]);
                    if (shared > best || span < best_span) best = shared, best_a = a, best_b = b, best_span = span;
                }
            }
            if (best < min_shared) break;
            const uint32_t shared = mask[size_t(best_a)] & mask[size_t(best_b)];
            mask[size_t(best_a)] &= ~shared;
            mask[size_t(best_b)] &= ~shared;
            mask.push_back(shared);
            // A temporary is complete only when its later operand is. Pushing mask, ready and
            // temps together keeps temporary t at term number sources + t.
            ready.push_back(std::max(ready[size_t(best_a)], ready[size_t(best_b)]));
            p.temps.push_back({best_a, best_b});
        }
    }

    // The stream: each source in address order. A complete term goes into
    // the accumulators of its rows (a row is stored once it holds all its
    // terms), then makes the temporaries whose later operand it is.
    const int terms = int(mask.size());
    auto later = [&](int a, int b) {
        if (ready[size_t(a)] != ready[size_t(b)]) return ready[size_t(a)] > ready[size_t(b)] ? a : b;
        return std::max(a, b);
    };
    std::vector<std::vector<int>> temps_completed_by(static_cast<size_t>(terms));
    for (size_t t = 0; t < p.temps.size(); ++t)
        temps_completed_by[size_t(later(p.temps[t].first, p.temps[t].second))].push_back(sources + int(t));
    std::vector<int> remaining(size_t(rows), 0);
    for (int x = 0; x < terms; ++x)
        for (int r = 0; r < rows; ++r) remaining[size_t(r)] += (mask[size_t(x)] >> r) & 1;
    // A row without terms never reaches the store in the stream below, so its zeros are written
    // here.
    for (int r = 0; r < rows; ++r)
        if (remaining[size_t(r)] == 0) p.ops.push_back({Kind::zero, p.row_value(r), -1, -1});
    std::vector<int> pending(size_t(rows), -1);
    std::vector<int> complete;
    for (int s = 0; s < sources; ++s) {
        complete.push_back(s);
        while (!complete.empty()) {
            const int x = complete.back();
            complete.pop_back();
            for (int r = 0; r < rows; ++r) {
                if (!((mask[size_t(x)] >> r) & 1)) continue;
                int &held = pending[size_t(r)];
                // A term is held only while another is still to come, so none is left over. A
                // fused row of five terms becomes accumulate2, accumulate2, accumulate, store.
                if (fuse && held < 0 && remaining[size_t(r)] > 1) {
                    held = x;
                } else if (held >= 0) {
                    p.ops.push_back({Kind::accumulate2, p.row_value(r), held, x});
                    held = -1;
                } else {
                    p.ops.push_back({Kind::accumulate, p.row_value(r), x, -1});
                }
                if (--remaining[size_t(r)] == 0) p.ops.push_back({Kind::store, p.row_value(r), -1, -1});
            }
            const std::vector<int> &made = temps_completed_by[size_t(x)];
            for (int t : made) {
                const auto [a, b] = p.temps[size_t(t - sources)];
                p.ops.push_back({Kind::temp, t, a, b});
            }
            for (auto t = made.rbegin(); t != made.rend(); ++t) complete.push_back(*t);
        }
    }
    return p;
}

}  // namespace cpu_engine
}  // namespace vaskel
