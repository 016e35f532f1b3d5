// For objects written without checksums: every stripe of a segment checked
// against its parity, and a stripe that fails put down to the one piece
// whose rebuilt content makes all its parity equations hold.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "coding_engine.h"
#include "coding_files.h"
#include "damage.h"
#include "segment_pipeline.h"

class ParityLocator {
public:
    // Blocks of `block_size` bytes are what a finding names; segments are at
    // most `segment_bytes` of every piece. It codes through `engine`.
    ParityLocator(const vaskel_tool::Metadata &g, int64_t block_size, vaskel_tool::CodingEngine &engine,
                  int64_t segment_bytes);

    // Rebuilds the `lost` pieces of the segment (increasing ids) from the
    // others, then checks every stripe. Returns the damage: the lost pieces
    // whole, and every failing stripe in the piece it is put down to, whose
    // blocks are added to `located` (by piece). A stripe that no single piece
    // explains, or that one parity equation cannot place, is told to
    // `beyond` with the reason.
    Damage locate(const vaskel_tool::Segment &s, const std::vector<int> &lost,
                  std::vector<std::vector<int64_t>> &located, const std::function<void(const std::string &)> &beyond);

private:
    // The one piece, besides the lost ones, whose rebuild makes the stripe at
    // `at` consistent; -1 when none or more than one does.
    int explain(const vaskel_tool::Segment &s, int64_t at, const std::vector<int> &lost);

    const vaskel_tool::Metadata &g_;
    const int n_;
    const int64_t stripe_, block_;
    vaskel_tool::CodingEngine &engine_;
    // The parity of a segment, placed after the data it is encoded from.
    vaskel_tool::DeviceBlock coding_;
    std::vector<std::vector<char>> stripe_copy_, stripe_parity_;
};
