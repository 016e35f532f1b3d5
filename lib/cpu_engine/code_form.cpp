// Which form of a plan's code suits devices where they lie, or whether the
// interpreter serves them better: a matter of the L1's sets and ways.
#include <algorithm>
#include <cstdint>
#include <numeric>

#include "generated_code.h"

namespace vaskel {
namespace cpu_engine {

GeneratedCode::Form GeneratedCode::form_for(char *const *devices, size_t sources, size_t count, bool large,
                                            bool or_interpreter) const
{
    auto page_offset = [&](size_t d) { return reinterpret_cast<uintptr_t>(devices[d]) % 4096; };
    bool streams = large && entries_[int(Form::streamed)] != nullptr;
    for (size_t o = sources; o < count && streams; ++o) {
        if (page_offset(o) % 64 != 0) streams = false;
        // Outputs at one offset of their pages were slower streamed by the
        // AVX2 code, faster by the AVX-512VL code (bench rows cpu_encode,
        // separate_paged, 4 MiB per device).
        for (size_t p = sources; p < o && !wide_; ++p)
            if (page_offset(p) == page_offset(o)) streams = false;
    }
    if (streams) return Form::streamed;
    // The most devices at one line offset of their pages, and the L1 set
    // groups the w packets of a device fall in at one step.
    size_t most = 0;
    for (size_t d = 0; d < count; ++d) {
        size_t same = 0;
        for (size_t e = 0; e < count; ++e) same += page_offset(e) / 64 == page_offset(d) / 64;
        most = std::max(most, same);
    }
    const size_t groups = std::min<size_t>(size_t(w_), 4096 / std::gcd<size_t>(size_t(packetsize_), 4096));
    // The crowded form, where it was made, once a step puts more lines in one
    // L1 set than it has ways: more devices at one offset than the L1 has
    // ways, or more than 16 lines a step in one set group (slices of one
    // object at one page offset, as Ceph hands its data chunks, at packetsize
    // 2048: the Ceph plugin's bench rows at k 10 m 4).
    const size_t lines_in_a_set = most * ((size_t(w_) + groups - 1) / groups);
    const bool crowded = entries_[int(Form::crowded)] != nullptr && (most > 8 || lines_in_a_set > 16);
    // Of those crowded past the ways, where the packets fall in 2 or fewer
    // set groups, each line of a step evicts another, and the interpreter,
    // whose ops read a few rows 256 bytes or more at a time, is faster than
    // the AVX2 code in the caches, but for the crowded form at 2 groups; the
    // AVX-512VL code, which loads each line once a step, is faster than the
    // interpreter there too (bench rows at packetsizes 2048 and 4096,
    // separate_paged, 128 KiB per device; at 4 groups or more the code is as
    // fast or faster).
    if (or_interpreter && !wide_ && most > 8 && (groups == 1 || (groups == 2 && !crowded)))
        return Form::interpreter;
    return crowded ? Form::crowded : Form::in_place;
}

}  // namespace cpu_engine
}  // namespace vaskel
