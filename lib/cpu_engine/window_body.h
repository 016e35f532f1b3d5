// One window body of a plan's generated code: the straight-line code of
// every pass over one window of each packet of a stripe. A register
// allocator over the vector registers (16, or 32 with AVX-512VL) keeps what
// is needed again soonest (a source that will be read again stays in a
// register, else it is the XOR's memory operand) and spills what is evicted
// dirty to a scratch on the stack.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#define XBYAK_NO_OP_NAMES
#include <xbyak/xbyak.h>
#include <xbyak/xbyak_util.h>

#include "generated_code.h"
#include "window_passes.h"

namespace vaskel {
namespace cpu_engine {

constexpr int kSlots = 128;  // spill slots on the stack
constexpr int kSlotBytes = 64;

// What the generator cannot serve, thrown while it emits.
struct Unserved {
    const char *why;
};

// Where the devices' pointers live: 12 in general registers; the rest are
// loaded into a spare one as needed. rax (kOffset) is the window's offset
// from each device's start, r15 (kPrefetch) the offset of the lines to
// prefetch.
struct Layout {
    int devices = 0;
    int w = 0;
    int64_t packetsize = 0, stripe = 0;
    int sources = 0;  // source devices; the outputs follow
    std::vector<Xbyak::Reg64> resident;
    Xbyak::Reg64 spare;
    // The frame, from the 64-byte aligned stack pointer.
    int slots_at = 0, pointers_at = 0, stripes_at = 0, windows_at = 0, saved_sp_at = 0, staging_at = 0, frame = 0;
};

inline const Xbyak::Reg64 kOffset = Xbyak::util::rax;
inline const Xbyak::Reg64 kPrefetch = Xbyak::util::r15;

Layout make_layout(int devices, int sources, int w, int64_t packetsize);

// How a body stores its outputs: in place; or, in the streamed form of the
// code, around the caches, whole lines at a time (non-temporal stores pay
// only as whole lines): a 64-byte body stores its lines, and of a 64-byte
// step's two 32-byte bodies the first stages its halves on the stack and the
// second stores both halves of each line.
enum class Stores { in_place, staged, streamed, whole_lines };

// One body to emit, into `gen` at its current end: the window of `width`
// bytes (64, 32, 16 or 8) at `offset` bytes into each packet (plus the
// running offset register), with AVX-512VL's registers and forms where
// `evex`; counts get what it does. drop_one_xor: a wrong body, for tests.
struct WindowBody {
    Xbyak::CodeGenerator &gen;
    const Layout &layout;
    int width;
    int64_t offset;
    GeneratedCode::Counts &counts;
    bool evex, drop_one_xor;
    Stores stores;

    // prefetches: (device, displacement) of lines to touch, spread evenly
    // over the body's ops; those of outputs for writing where
    // prefetch_for_write_from_outputs.
    void emit(const std::vector<Pass> &passes, const std::vector<std::pair<int, int64_t>> &prefetches,
              bool prefetch_for_write_from_outputs) const;
};

}  // namespace cpu_engine
}  // namespace vaskel
