/*
 * Rebuilds the lost pieces of a segment in place, encodes the data again and compares that parity
 * with the segment's own, stripe by stripe. A stripe that differs goes to a search that treats
 * each surviving piece in turn as one more erasure, working on copies, and accepts a piece only if
 * no other one also makes the parity hold. The scratch buffers for copies and parity are members
 * reused by every trial, so calls on one locator must not overlap.
 */
#include "parity_locator.h"

#include <algorithm>
#include <cstring>

namespace {

// Works on its own copy, so the caller's list stays free of the -1 and can still be used to index
// pieces.
std::vector<int> with_end(std::vector<int> ids)
{
    ids.push_back(-1);
    return ids;
}

}  // namespace

ParityLocator::ParityLocator(const vaskel_tool::Metadata &g, int64_t block_size, vaskel_tool::CodingEngine &engine,
                             int64_t segment_bytes)
    : g_(g), n_(g.k + g.m), stripe_(int64_t(g.w) * g.packetsize), block_(block_size), engine_(engine),
      coding_(g.m, segment_bytes, false, g.k, g.k + g.m),
      stripe_copy_(size_t(n_), std::vector<char>(size_t(stripe_))),
      stripe_parity_(size_t(g.m), std::vector<char>(size_t(stripe_)))
{
}

Damage ParityLocator::locate(const vaskel_tool::Segment &s, const std::vector<int> &lost,
                             std::vector<std::vector<int64_t>> &located,
                             const std::function<void(const std::string &)> &beyond)
{
    char *const *data = s.devices;
    char *const *coding = s.devices + g_.k;
    if (!lost.empty()) engine_.decode(with_end(lost), data, coding, s.length);
    char *const *parity = coding_.devices();
    engine_.encode(data, parity, s.length);

    Damage damage(static_cast<size_t>(n_));
    for (int id : lost) damage[size_t(id)].push_back({0, s.length});
    // The segment length must be a whole number of stripes, since each step compares a full
    // stripe.
    for (int64_t at = 0; at < s.length; at += stripe_) {
        bool holds = true;
        for (int i = 0; i < g_.m && holds; ++i)
            holds = std::memcmp(parity[i] + at, coding[i] + at, size_t(stripe_)) == 0;
        if (holds) continue;
        // Each lost piece uses up one parity equation. With m 2 and one piece lost, one equation
        // is left; rebuilding any candidate would satisfy it, so the stripe gets -2 without a
        // search.
        const int culprit = g_.m - int(lost.size()) >= 2 ? explain(s, at, lost) : -2;
        if (culprit < 0) {
            std::string why = "at bytes " + std::to_string(s.offset + at) + " to " +
                              std::to_string(s.offset + at + stripe_ - 1) + " of the pieces the parity fails, and ";
            why += culprit == -2 ? "without checksums one parity equation cannot tell which piece is damaged"
                                 : "no single piece explains it";
            beyond(why);
            continue;
        }
        add_range(damage[size_t(culprit)], at, at + stripe_);
        std::vector<int64_t> &blocks = located[size_t(culprit)];
        // A stripe can touch several blocks: bytes 4096 to 6143 with blocks of 1000 give 4, 5 and
        // 6. The test against the last entry drops a block already added by the stripe before.
        for (int64_t b = (s.offset + at) / block_; b <= (s.offset + at + stripe_ - 1) / block_; ++b)
            if (blocks.empty() || blocks.back() < b) blocks.push_back(b);
    }
    return damage;
}

int ParityLocator::explain(const vaskel_tool::Segment &s, int64_t at, const std::vector<int> &lost)
{
    int found = -1;
    for (int candidate = 0; candidate < n_; ++candidate) {
        if (std::count(lost.begin(), lost.end(), candidate)) continue;
        std::vector<char *> copy;
        // Copied afresh for every candidate, because the decode below overwrites the copies.
        for (int id = 0; id < n_; ++id) {
            std::memcpy(stripe_copy_[size_t(id)].data(), s.devices[id] + at, size_t(stripe_));
            copy.push_back(stripe_copy_[size_t(id)].data());
        }
        std::vector<int> erased = lost;
        // Inserted in place to keep the ids increasing, as in the lost list.
        erased.insert(std::upper_bound(erased.begin(), erased.end(), candidate), candidate);
        engine_.decode(with_end(erased), copy.data(), copy.data() + g_.k, stripe_);
        std::vector<char *> parity;
        for (auto &p : stripe_parity_) parity.push_back(p.data());
        engine_.encode(copy.data(), parity.data(), stripe_);
        bool holds = true;
        for (int i = 0; i < g_.m && holds; ++i)
            holds = std::memcmp(parity[size_t(i)], copy[size_t(g_.k + i)], size_t(stripe_)) == 0;
        if (!holds) continue;
        // A second match makes the answer ambiguous, so neither piece is blamed.
        if (found >= 0) return -1;
        found = candidate;
    }
    return found;
}
