// The generator: a plan's bitmatrix rows into AVX2 code, with xbyak.
//
// Per window (32 bytes of every packet of a stripe) the output rows are taken
// in passes of kPassRows. Inside a pass, pairs of terms that kMinShared or
// more rows share become temporaries (greedy, the most shared first, the
// shortest-lived among equals); then the sources are streamed once, in
// address order, each XORed into the accumulators of the rows and
// temporaries that hold it. A register allocator over the 16 vector
// registers keeps what is needed again soonest (a source that will be read
// again stays in a register, else it is the XOR's memory operand) and spills
// what is evicted dirty to a scratch on the stack. Loads bound this code,
// not XORs: the pass keeps each source to one load. A plan gets up to three
// forms of this code (GeneratedCode::Form), and a run takes the one that
// suits where its devices lie.
#include "generated_code.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>

#include "plan.h"
#include "vector_paths.h"

#if defined(__x86_64__)
#define XBYAK_NO_OP_NAMES
#include <xbyak/xbyak.h>
#include <xbyak/xbyak_util.h>
#endif

namespace vaskel {
namespace cpu_engine {

namespace {
std::atomic<bool> miscompiling{false};
std::atomic<bool> avx2_only{false};
std::atomic<int> planted_form{-1};
std::atomic<int> planted_fault{int(PlantedFault::none)};
}

void miscompile_for_tests(bool miscompile) { miscompiling.store(miscompile); }
void plant_fault_for_tests(GeneratedCode::Form form, PlantedFault fault)
{
    planted_form.store(int(form));
    planted_fault.store(int(fault));
}
void avx2_only_for_tests(bool only) { avx2_only.store(only); }

bool generated_code_allowed()
{
#if defined(__x86_64__)
    static const bool allowed = [] {
        const char *jit = std::getenv("VASKEL_JIT");
        if (jit != nullptr && std::strcmp(jit, "0") == 0) return false;
        __builtin_cpu_init();
        return bool(__builtin_cpu_supports("avx2"));
    }();
    return allowed;
#else
    return false;
#endif
}

bool avx512_code_allowed()
{
#if defined(__x86_64__)
    static const bool allowed = [] {
        Xbyak::util::Cpu cpu;
        return generated_code_allowed() && cpu.has(Xbyak::util::Cpu::tAVX512F) &&
               cpu.has(Xbyak::util::Cpu::tAVX512VL);
    }();
    return allowed;
#else
    return false;
#endif
}

#if !defined(__x86_64__)

std::unique_ptr<GeneratedCode> generate_code(const Plan &, std::string *why_not)
{
    *why_not = "no generator for this architecture";
    return nullptr;
}

#else

namespace {

constexpr int kVectorRegisters = 32;  // with AVX-512VL; 16 without
// Rows a pass: 16 (two coding devices at w 8) spill a few accumulators but
// read each source half as often as 8 do, which pays where the devices share
// their page offsets and their lines compete for the L1's 8 ways (k 10 m 4,
// 4 MiB, page-aligned: 7.6 GiB/s with 8, 9.5-10.8 with 16; 32 spilled 200
// values a window and lost in cache).
constexpr int kPassRows = 16;
// Where more devices than the L1 has ways share a page offset, one pass over
// all rows (up to 32) reads each source once a window, and pays its spills
// (k 10 m 4, 4 MiB, page-aligned, packetsize 2048: 4.0 GiB/s with passes of
// 16, 6.5-7.4 with one pass; 1024: 7.2-7.9 and 8.9-9.7). Made for packets of
// 1 KiB and more only, whose w packets share 4 or fewer L1 sets a step at
// one page offset; at 256 bytes they spread over 16 and the form gained
// nothing measurable, while making it tripled the time to generate.
constexpr int kCrowdedPassRows = 32;
constexpr int kCrowdedPacketsize = 1024;
// Its pairs: those of 8 rows or more. With 3, as in the passes of 16, the
// search took 6 ms for k 10 m 4 and coded no faster (1024, page-aligned:
// 10.0-10.3 GiB/s with 3, 10.0-10.9 with 8; 7.3-7.8 with no pairs at all).
constexpr int kCrowdedMinShared = 8;
constexpr int kMinShared = 3;
constexpr int kSlots = 128;        // 32-byte spill slots on the stack
constexpr int kSlotBytes = 64;
// Pair search counts every pair of terms of a pass: beyond this many sources
// it would cost more planning than it saves, and the pass streams plainly.
constexpr int kMostPairSources = 160;
constexpr size_t kMostCodeBytes = size_t(1) << 20;
constexpr size_t kMostOnes = size_t(1) << 16;
constexpr int64_t kMostStripe = int64_t(1) << 29;  // displacements stay 32-bit, prefetches included

struct Unserved {
    const char *why;
};

// ---- A pass: its rows, its temporaries, and the straight-line ops ----------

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

Pass make_pass(const std::vector<uint8_t> &matrix, int sources, int first_row, int rows, int min_shared, bool fuse)
{
    Pass p;
    p.sources = sources;
    for (int r = 0; r < rows; ++r) p.rows.push_back(first_row + r);
    std::vector<uint32_t> mask(size_t(sources), 0);  // the pass's rows that hold each term
    std::vector<int> ready(static_cast<size_t>(sources));         // where in the source stream a term is complete
    for (int s = 0; s < sources; ++s) {
        ready[size_t(s)] = s;
        for (int r = 0; r < rows; ++r)
            if (matrix[size_t(first_row + r) * size_t(sources) + size_t(s)]) mask[size_t(s)] |= 1u << r;
    }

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

// ---- Machine code ------------------------------------------------------------

using Xbyak::Reg64;
using Xbyak::Xmm;
using Xbyak::Ymm;

// Where the devices' pointers live: 12 in general registers; the rest are
// loaded into a spare one as needed. rax (kOffset) is the window's offset
// from each device's start, r15 (kPrefetch) the offset of the lines to
// prefetch.
struct Layout {
    int devices = 0;
    int w = 0;
    int64_t packetsize = 0, stripe = 0;
    int sources = 0;  // source devices; the outputs follow
    std::vector<Reg64> resident;
    Reg64 spare;
    // The frame, from the 64-byte aligned stack pointer.
    int slots_at = 0, pointers_at = 0, stripes_at = 0, windows_at = 0, saved_sp_at = 0, staging_at = 0, frame = 0;
};

const Reg64 kOffset = Xbyak::util::rax;
const Reg64 kPrefetch = Xbyak::util::r15;

Layout make_layout(int devices, int sources, int w, int64_t packetsize)
{
    using namespace Xbyak::util;
    Layout l;
    l.devices = devices;
    l.sources = sources;
    l.w = w;
    l.packetsize = packetsize;
    l.stripe = int64_t(w) * packetsize;
    const Reg64 all[] = {rcx, rdx, rbx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13};
    for (int d = 0; d < std::min(devices, 12); ++d) l.resident.push_back(all[d]);
    l.spare = r14;
    l.slots_at = 0;
    l.pointers_at = kSlots * kSlotBytes;
    l.stripes_at = l.pointers_at + 8 * devices;
    l.windows_at = l.stripes_at + 8;
    l.saved_sp_at = l.windows_at + 8;
    l.staging_at = (l.saved_sp_at + 8 + 63) & ~63;
    l.frame = l.staging_at + kSlotBytes * (devices - sources) * w;
    return l;
}

// One body: every pass over one window of `width` bytes (32, 16 or 8) at
// `offset` bytes into each packet (plus the running offset register).
// How a body stores its outputs: in place; or, in the streamed form of the
// code, the first of a 64-byte step's two bodies stages its halves on the
// stack and the second stores both halves of each line around the caches
// (non-temporal stores pay only as whole lines).
enum class Stores { in_place, staged, streamed, whole_lines };

class Body {
public:
    Body(Xbyak::CodeGenerator &gen, const Layout &layout, int width, int64_t offset, GeneratedCode::Counts &counts,
         bool evex, bool drop_one_xor, Stores stores = Stores::in_place)
        : g_(gen), l_(layout), width_(width), offset_(offset), counts_(counts), stores_(stores), evex_(evex),
          registers_(evex ? 32 : 16), skipped_one_(!drop_one_xor)
    {
    }

    // prefetches: (device, displacement) of lines to touch, spread evenly
    // over the body's ops.
    void emit(const std::vector<Pass> &passes, const std::vector<std::pair<int, int64_t>> &prefetches,
              bool prefetch_for_write_from_outputs)
    {
        spare_holds_ = -1;
        size_t total = 0;
        for (const Pass &p : passes) total += p.ops.size();
        const size_t every = prefetches.empty() ? 0 : std::max<size_t>(1, total / (prefetches.size() + 1));
        size_t next_prefetch = 0, done = 0;
        for (const Pass &p : passes) {
            start_pass(p);
            for (size_t i = 0; i < p.ops.size(); ++i, ++done) {
                emit_op(p, int(i));
                if (every && done % every == every - 1 && next_prefetch < prefetches.size()) {
                    const auto [device, disp] = prefetches[next_prefetch++];
                    const Xbyak::Address line = g_.ptr[device_base(device) + kPrefetch + int32_t(disp)];
                    if (prefetch_for_write_from_outputs && device >= l_.sources)
                        g_.prefetchw(line);
                    else
                        g_.prefetcht0(line);
                }
            }
        }
        for (; next_prefetch < prefetches.size(); ++next_prefetch) {
            const auto [device, disp] = prefetches[next_prefetch];
            g_.prefetcht0(g_.ptr[device_base(device) + kPrefetch + int32_t(disp)]);
        }
    }

private:
    static constexpr int kNever = 1 << 30;

    Xbyak::CodeGenerator &g_;
    const Layout &l_;
    const int width_;
    const int64_t offset_;
    GeneratedCode::Counts &counts_;
    const Stores stores_;
    // AVX-512VL: 32 registers, EVEX forms, three-input XORs.
    const bool evex_;
    const int registers_;
    int spare_holds_ = -1;

    // Per pass.
    const Pass *p_ = nullptr;
    std::vector<std::vector<int>> uses_;
    std::vector<size_t> cursor_;
    std::vector<int> reg_of_, slot_of_;
    int value_in_[kVectorRegisters];
    std::vector<int> free_slots_;
    bool skipped_one_;  // true once the one XOR a test drops is dropped, or where none is

    void start_pass(const Pass &p)
    {
        p_ = &p;
        const size_t n = size_t(p.values());
        uses_.assign(n, {});
        for (int i = 0; i < int(p.ops.size()); ++i) {
            const VirtualOp &op = p.ops[size_t(i)];
            uses_[size_t(op.dst)].push_back(i);
            if (op.a >= 0) uses_[size_t(op.a)].push_back(i);
            if (op.b >= 0) uses_[size_t(op.b)].push_back(i);
        }
        cursor_.assign(n, 0);
        reg_of_.assign(n, -1);
        slot_of_.assign(n, -1);
        std::fill(std::begin(value_in_), std::end(value_in_), -1);
        free_slots_.clear();
        for (int s = kSlots - 1; s >= 0; --s) free_slots_.push_back(s);
    }

    int next_use(int v, int after)
    {
        const std::vector<int> &u = uses_[size_t(v)];
        size_t &c = cursor_[size_t(v)];
        while (c < u.size() && u[c] <= after) ++c;
        return c < u.size() ? u[c] : kNever;
    }

    bool is_source(int v) const { return v < p_->sources; }

    Xmm vec(int r) const { return width_ == 64 ? Xmm(Xbyak::Zmm(r)) : width_ == 32 ? Xmm(Ymm(r)) : Xmm(r); }

    Reg64 device_base(int device)
    {
        if (device < int(l_.resident.size())) return l_.resident[size_t(device)];
        if (spare_holds_ != device) {
            g_.mov(l_.spare, g_.ptr[Xbyak::util::rsp + l_.pointers_at + 8 * device]);
            spare_holds_ = device;
        }
        return l_.spare;
    }

    Xbyak::Address sized(const Xbyak::RegExp &e) const
    {
        return width_ == 64 ? g_.zword[e] : width_ == 32 ? g_.yword[e] : width_ == 16 ? g_.xword[e] : g_.qword[e];
    }

    Xbyak::Address source_address(int s)
    {
        const int64_t disp = int64_t(s % l_.w) * l_.packetsize + offset_;
        return sized(device_base(s / l_.w) + kOffset + int32_t(disp));
    }

    Xbyak::Address output_address(int global_row, int64_t offset)
    {
        const int64_t disp = int64_t(global_row % l_.w) * l_.packetsize + offset;
        return sized(device_base(l_.sources + global_row / l_.w) + kOffset + int32_t(disp));
    }

    Xbyak::Address staged_half(int global_row) const
    {
        return g_.yword[Xbyak::util::rsp + l_.staging_at + kSlotBytes * global_row];
    }

    // Output row `global_row`'s window, from register r, as stores_ says.
    void store_output(int global_row, int r, int i)
    {
        ++counts_.stores;
        switch (stores_) {
        case Stores::in_place: store(output_address(global_row, offset_), r); return;
        case Stores::staged: store_aligned(staged_half(global_row), r); return;
        case Stores::whole_lines: g_.vmovntdq(output_address(global_row, offset_), vec(r)); return;
        case Stores::streamed: {
            const int first = take_register(i, 1u << r);
            load_aligned(first, staged_half(global_row));
            g_.vmovntdq(output_address(global_row, offset_ - 32), vec(first));
            g_.vmovntdq(output_address(global_row, offset_), vec(r));
            return;
        }
        }
    }

    Xbyak::Address slot_address(int slot) const { return sized(Xbyak::util::rsp + l_.slots_at + kSlotBytes * slot); }

    // Where a value not in a register is read from.
    Xbyak::Address home(int v)
    {
        if (is_source(v)) return source_address(v);
        if (slot_of_[size_t(v)] < 0) throw Unserved{"a value was lost by the allocator"};
        return slot_address(slot_of_[size_t(v)]);
    }

    void load(int r, const Xbyak::Address &from)
    {
        if (width_ == 8)
            g_.vmovq(Xmm(r), from);
        else if (evex_)
            g_.vmovdqu64(vec(r), from);
        else
            g_.vmovdqu(vec(r), from);
        ++counts_.loads;
    }

    void load_aligned(int r, const Xbyak::Address &from)
    {
        if (evex_)
            g_.vmovdqa64(vec(r), from);
        else
            g_.vmovdqa(vec(r), from);
    }

    void store_aligned(const Xbyak::Address &to, int r)
    {
        if (evex_)
            g_.vmovdqa64(to, vec(r));
        else
            g_.vmovdqa(to, vec(r));
    }

    void copy(int to, int from)
    {
        if (evex_)
            g_.vmovdqa64(vec(to), vec(from));
        else
            g_.vmovdqa(vec(to), vec(from));
    }

    void vxor(int dst, int first, const Xbyak::Operand &second)
    {
        if (evex_)
            g_.vpxorq(vec(dst), vec(first), second);
        else
            g_.vpxor(vec(dst), vec(first), second);
    }

    void store(const Xbyak::Address &to, int r)
    {
        if (width_ == 8)
            g_.vmovq(to, Xmm(r));
        else if (evex_)
            g_.vmovdqu64(to, vec(r));
        else
            g_.vmovdqu(to, vec(r));
    }

    void release(int v)
    {
        if (reg_of_[size_t(v)] >= 0) value_in_[reg_of_[size_t(v)]] = -1;
        reg_of_[size_t(v)] = -1;
        if (slot_of_[size_t(v)] >= 0) free_slots_.push_back(slot_of_[size_t(v)]);
        slot_of_[size_t(v)] = -1;
    }

    int furthest_resident(int i, uint32_t locked, int *use)
    {
        int victim = -1, furthest = -1;
        for (int r = 0; r < registers_; ++r) {
            if ((locked >> r) & 1) continue;
            if (value_in_[r] < 0) {
                *use = kNever + 1;
                return r;
            }
            const int u = next_use(value_in_[r], i);
            if (u > furthest) furthest = u, victim = r;
        }
        *use = furthest;
        return victim;
    }

    // A register for op i, emptied of what is needed furthest away.
    int take_register(int i, uint32_t locked)
    {
        int use;
        const int r = furthest_resident(i, locked, &use);
        if (r < 0) throw Unserved{"no register left"};
        const int v = value_in_[r];
        if (v >= 0) {
            if (!is_source(v) && slot_of_[size_t(v)] < 0 && use != kNever) {
                if (free_slots_.empty()) throw Unserved{"spill scratch full"};
                slot_of_[size_t(v)] = free_slots_.back();
                free_slots_.pop_back();
                if (width_ == 8)
                    g_.vmovq(slot_address(slot_of_[size_t(v)]), Xmm(r));
                else
                    store_aligned(slot_address(slot_of_[size_t(v)]), r);
                ++counts_.spills;
            }
            reg_of_[size_t(v)] = -1;
            value_in_[r] = -1;
        }
        return r;
    }

    // Whether v, not in a register, is worth loading into one for op i: it is
    // needed again sooner than whatever would make room for it.
    bool worth_keeping(int v, int i, uint32_t locked)
    {
        const int next = next_use(v, i);
        if (next == kNever) return false;
        int use;
        furthest_resident(i, locked, &use);
        return next < use;
    }

    int bring(int v, int i, uint32_t locked)
    {
        const int r = take_register(i, locked);
        load(r, home(v));
        reg_of_[size_t(v)] = r;
        value_in_[r] = v;
        if (!is_source(v) && p_->ops[size_t(i)].dst == v) {
            // An accumulator reloaded to be changed: its scratch copy is stale.
            free_slots_.push_back(slot_of_[size_t(v)]);
            slot_of_[size_t(v)] = -1;
        }
        return r;
    }

    // The second operand of an XOR: a register, or memory where allowed (a
    // 16- or 32-byte XOR reads its memory operand whole; 8-byte windows load
    // every operand).
    void xor_into(int dst, int first, int v, int i, uint32_t locked)
    {
        const int r = reg_of_[size_t(v)];
        if (!skipped_one_) {
            skipped_one_ = true;
            if (dst != first) copy(dst, first);
            return;
        }
        ++counts_.xors;
        if (r >= 0) {
            vxor(dst, first, vec(r));
        } else if (width_ == 8 || worth_keeping(v, i, locked)) {
            const int q = bring(v, i, locked);
            vxor(dst, first, vec(q));
        } else {
            ++counts_.loads;
            vxor(dst, first, home(v));
        }
    }

    // acc ^= x ^ y in one instruction: at most one operand from memory.
    void xor2_into(int acc, int x, int y, int i)
    {
        uint32_t locked = 1u << acc;
        if (reg_of_[size_t(x)] < 0 && reg_of_[size_t(y)] >= 0) std::swap(x, y);
        if (reg_of_[size_t(y)] >= 0) locked |= 1u << reg_of_[size_t(y)];
        int rx = reg_of_[size_t(x)];
        if (rx < 0) {
            if (!worth_keeping(x, i, locked) && worth_keeping(y, i, locked)) std::swap(x, y);
            rx = bring(x, i, locked);
        }
        locked |= 1u << rx;
        int ry = reg_of_[size_t(y)];
        if (ry < 0 && (width_ == 8 || worth_keeping(y, i, locked))) ry = bring(y, i, locked);
        if (!skipped_one_) {
            skipped_one_ = true;
            return;
        }
        ++counts_.xors;
        if (ry >= 0) {
            g_.vpternlogq(vec(acc), vec(rx), vec(ry), 0x96);
        } else {
            ++counts_.loads;
            g_.vpternlogq(vec(acc), vec(rx), home(y), 0x96);
        }
    }

    void settle(int v, int i)
    {
        if (next_use(v, i) == kNever) release(v);
    }

    void emit_op(const Pass &p, int i)
    {
        const VirtualOp &op = p.ops[size_t(i)];
        switch (op.kind) {
        case Kind::zero: {
            const int r = take_register(i, 0);
            vxor(r, r, vec(r));
            store_output(p.rows[size_t(op.dst - p.row_value(0))], r, i);
            return;
        }
        case Kind::store: {
            int r = reg_of_[size_t(op.dst)];
            if (r < 0) r = bring(op.dst, i, 0);
            store_output(p.rows[size_t(op.dst - p.row_value(0))], r, i);
            release(op.dst);
            return;
        }
        case Kind::accumulate: {
            const int acc = op.dst, x = op.a;
            const bool started = reg_of_[size_t(acc)] >= 0 || slot_of_[size_t(acc)] >= 0;
            if (!started) {
                int rx = reg_of_[size_t(x)];
                if (rx < 0 && worth_keeping(x, i, 0)) rx = bring(x, i, 0);
                if (rx >= 0 && next_use(x, i) == kNever) {
                    // x ends here: its register becomes the accumulator.
                    value_in_[rx] = acc;
                    reg_of_[size_t(acc)] = rx;
                    reg_of_[size_t(x)] = -1;
                    release(x);
                    return;
                }
                const uint32_t locked = rx >= 0 ? 1u << rx : 0;
                const int r = take_register(i, locked);
                if (rx >= 0)
                    copy(r, rx);
                else
                    load(r, home(x));
                value_in_[r] = acc;
                reg_of_[size_t(acc)] = r;
                settle(x, i);
                return;
            }
            // x, if in a register, is this op's operand: not to be evicted
            // for the accumulator, whatever its later uses.
            const uint32_t x_reg = reg_of_[size_t(x)] >= 0 ? 1u << reg_of_[size_t(x)] : 0;
            int r = reg_of_[size_t(acc)];
            if (r < 0) r = bring(acc, i, x_reg);
            xor_into(r, r, x, i, (1u << r) | x_reg);
            settle(x, i);
            return;
        }
        case Kind::accumulate2: {
            const int acc = op.dst;
            if (reg_of_[size_t(acc)] < 0 && slot_of_[size_t(acc)] < 0) {
                make_sum(op, i);
                return;
            }
            uint32_t operands = 0;
            if (reg_of_[size_t(op.a)] >= 0) operands |= 1u << reg_of_[size_t(op.a)];
            if (reg_of_[size_t(op.b)] >= 0) operands |= 1u << reg_of_[size_t(op.b)];
            int r = reg_of_[size_t(acc)];
            if (r < 0) r = bring(acc, i, operands);
            xor2_into(r, op.a, op.b, i);
            settle(op.a, i);
            settle(op.b, i);
            return;
        }
        case Kind::temp: make_sum(op, i); return;
        }
    }

    // dst = a ^ b, into a's register where a ends here.
    void make_sum(const VirtualOp &op, int i)
    {
        {
            int a = op.a, b = op.b;
            if (reg_of_[size_t(a)] < 0 && reg_of_[size_t(b)] >= 0) std::swap(a, b);
            int ra = reg_of_[size_t(a)];
            if (ra < 0) {
                if (!worth_keeping(a, i, 0) && worth_keeping(b, i, 0)) std::swap(a, b);
                ra = bring(a, i, 0);
            }
            uint32_t locked = 1u << ra;
            if (reg_of_[size_t(b)] >= 0) locked |= 1u << reg_of_[size_t(b)];
            // a ends here: its register takes the temporary.
            int r;
            if (next_use(a, i) == kNever) {
                r = ra;
                reg_of_[size_t(a)] = -1;
                value_in_[ra] = -1;
                release(a);
            } else {
                r = take_register(i, locked);
            }
            xor_into(r, ra, b, i, locked | (1u << r));
            value_in_[r] = op.dst;
            reg_of_[size_t(op.dst)] = r;
            settle(b, i);
            settle(op.dst, i);
        }
    }
};

// ---- The whole function ----------------------------------------------------

class Generator : public Xbyak::CodeGenerator {
public:
    Generator(uint8_t *buffer, size_t bytes) : Xbyak::CodeGenerator(bytes, buffer) {}

private:
    Layout l_;

public:

    // One function of the plan, its form's: outputs stored in place, or
    // streamed around the caches (packetsizes of whole 64-byte steps,
    // outputs on 64-byte boundaries). counts: those of the first window body.
    void emit(const Plan &plan, const std::vector<Pass> &passes, GeneratedCode::Counts &counts,
              GeneratedCode::Form form, bool evex)
    {
        const bool streamed = form == GeneratedCode::Form::streamed;
        const bool planted = planted_form.load() == int(form);
        const bool drop_one_xor =
                miscompiling.load() || (planted && planted_fault.load() == int(PlantedFault::one_xor));
        const bool long_stripe_step = planted && planted_fault.load() == int(PlantedFault::stripe_step);
        GeneratedCode::Counts others;
        bool counted = false;
        auto body = [&](int width, int64_t offset, Stores stores = Stores::in_place) -> Body {
            GeneratedCode::Counts &into = counted ? others : counts;
            counted = true;
            return Body(*this, l_, width, offset, into, evex, drop_one_xor, stores);
        };
        using namespace Xbyak::util;
        const int devices = int(plan.source_devices.size() + plan.output_devices.size());
        l_ = make_layout(devices, int(plan.source_devices.size()), plan.w, plan.packetsize);
        const Layout &l = l_;
        const int64_t packetsize = plan.packetsize;

        // The next stripe, prefetched in address order: each 64-byte step of
        // the window loop touches w lines of every device (half in each of
        // its two window bodies), so that the step's share of the stripe,
        // 64 * w bytes a device, streams in as the hardware prefetcher and
        // the memory like it (the packets' own order, w runs a device, was
        // half as fast from memory).
        std::vector<std::pair<int, int64_t>> lines;
        for (int d = 0; d < devices; ++d)
            for (int x = 0; x < plan.w; ++x) lines.push_back({d, 64 * x});
        const std::vector<std::pair<int, int64_t>> first_half(lines.begin(), lines.begin() + std::ptrdiff_t(lines.size() / 2));
        const std::vector<std::pair<int, int64_t>> second_half(lines.begin() + std::ptrdiff_t(lines.size() / 2), lines.end());
        Xbyak::util::Cpu cpu;
        const bool prefetchw_runs = cpu.has(Xbyak::util::Cpu::tPREFETCHW);

        push(rbx);
        push(rbp);
        push(r12);
        push(r13);
        push(r14);
        push(r15);
        mov(r11, rsp);
        and_(rsp, -64);
        sub(rsp, l.frame);
        mov(ptr[rsp + l.saved_sp_at], r11);
        for (int d = 0; d < devices; ++d) {
            mov(rax, ptr[rdi + 8 * d]);
            mov(ptr[rsp + l.pointers_at + 8 * d], rax);
        }
        mov(ptr[rsp + l.stripes_at], rsi);
        for (size_t d = 0; d < l.resident.size(); ++d) mov(l.resident[d], ptr[rsp + l.pointers_at + 8 * int(d)]);
        xor_(eax, eax);
        mov(kPrefetch, l.stripe);

        const int64_t pairs = packetsize / 64;
        const bool single = packetsize % 64 >= 32, has16 = packetsize % 32 >= 16, has8 = packetsize % 16 == 8;
        Xbyak::Label stripe_loop, pair_loop;
        L(stripe_loop);
        if (pairs > 0) {
            if (pairs > 1) mov(qword[rsp + l.windows_at], int32_t(pairs));
            L(pair_loop);
            if (evex) {
                body(64, 0, streamed ? Stores::whole_lines : Stores::in_place).emit(passes, lines, prefetchw_runs);
            } else {
                body(32, 0, streamed ? Stores::staged : Stores::in_place).emit(passes, first_half, prefetchw_runs);
                body(32, 32, streamed ? Stores::streamed : Stores::in_place).emit(passes, second_half, prefetchw_runs);
            }
            add(kOffset, 64);
            add(kPrefetch, int32_t(64 * plan.w));
            if (pairs > 1) {
                dec(qword[rsp + l.windows_at]);
                jnz(pair_loop, T_NEAR);
            }
        }
        const std::vector<std::pair<int, int64_t>> none;
        if (single) {
            body(32, 0).emit(passes, none, false);
            add(kOffset, 32);
        }
        if (has16) {
            body(16, 0).emit(passes, none, false);
            add(kOffset, 16);
        }
        if (has8) {
            body(8, 0).emit(passes, none, false);
            add(kOffset, 8);
        }
        if (l.stripe != packetsize) add(kOffset, int32_t(l.stripe - packetsize));
        if (long_stripe_step) add(kOffset, 64);
        if (packetsize % 64 != 0) add(kPrefetch, int32_t(packetsize % 64 * plan.w));
        dec(qword[rsp + l.stripes_at]);
        jnz(stripe_loop, T_NEAR);

        if (streamed) sfence();
        vzeroupper();
        mov(rsp, ptr[rsp + l.saved_sp_at]);
        pop(r15);
        pop(r14);
        pop(r13);
        pop(r12);
        pop(rbp);
        pop(rbx);
        ret();
    }
};

// One form of the code against the portable interpreter, on two stripes of
// random data with every device at its own odd 8-byte offset (the outputs on
// 64-byte boundaries for the streamed form).
bool agrees_with_interpreter(const Plan &plan, const GeneratedCode &code, GeneratedCode::Form form)
{
    const bool streamed = form == GeneratedCode::Form::streamed;
    const int64_t stripes = 2, stripe = plan.stripe(), size = stripes * stripe;
    const size_t devices = plan.source_devices.size() + plan.output_devices.size();
    const size_t sources = plan.source_devices.size();
    std::vector<std::vector<char>> storage(devices), expected(devices - sources);
    std::vector<char *> device(devices);
    std::mt19937_64 rng(0x5eed);
    for (size_t d = 0; d < devices; ++d) {
        storage[d].resize(size_t(size) + 128);
        const uintptr_t start = reinterpret_cast<uintptr_t>(storage[d].data());
        device[d] = streamed && d >= sources ? storage[d].data() + (64 - start % 64) % 64
                                             : storage[d].data() + 8 * (d % 8);
        for (int64_t i = 0; i < size; i += 8) {
            const uint64_t bits = rng();
            std::memcpy(device[d] + i, &bits, 8);
        }
    }
    for (size_t o = 0; o < expected.size(); ++o) expected[o].assign(size_t(size), 0);

    const Program &program = plan.program;
    std::vector<char> temps(size_t(program.temps) * size_t(plan.packetsize) + 8);
    std::vector<char *> rows(size_t(program.rows()));
    for (int64_t s = 0; s < stripes; ++s) {
        for (int r = 0; r < program.sources; ++r)
            rows[size_t(r)] = device[size_t(r / plan.w)] + s * stripe + (r % plan.w) * plan.packetsize;
        for (int t = 0; t < program.temps; ++t)
            rows[size_t(program.sources + t)] = temps.data() + size_t(t) * size_t(plan.packetsize);
        for (int r = 0; r < program.outputs; ++r)
            rows[size_t(program.sources + program.temps + r)] =
                expected[size_t(r / plan.w)].data() + s * stripe + (r % plan.w) * plan.packetsize;
        run_ops_portable(program.ops.data(), program.ops.size(), program.operands.data(), rows.data(),
                         size_t(plan.packetsize), size_t(program.rows()));
    }
    code.run(device.data(), stripes, form);
    for (size_t o = 0; o < expected.size(); ++o)
        if (std::memcmp(device[sources + o], expected[o].data(), size_t(size)) != 0) return false;
    return true;
}

}  // namespace

GeneratedCode::Form GeneratedCode::form_for(char *const *devices, size_t sources, size_t count, bool large,
                                            bool or_interpreter) const
{
    auto page_offset = [&](size_t d) { return reinterpret_cast<uintptr_t>(devices[d]) % 4096; };
    bool streams = large && entries_[int(Form::streamed)] != nullptr;
    for (size_t o = sources; o < count && streams; ++o) {
        if (page_offset(o) % 64 != 0) streams = false;
        // Outputs at one offset of their pages were slower streamed (bench
        // rows cpu_encode, paged layout, 4 MiB per device).
        for (size_t p = sources; p < o; ++p)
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
    // whose ops read a few rows 256 bytes or more at a time, is faster in the
    // caches, but for the crowded form at 2 groups (bench rows at packetsizes
    // 2048 and 4096, paged layout, 128 KiB per device; at 4 groups or more the
    // code is as fast or faster).
    if (or_interpreter && most > 8 && (groups == 1 || (groups == 2 && !crowded))) return Form::interpreter;
    return crowded ? Form::crowded : Form::in_place;
}

std::unique_ptr<GeneratedCode> generate_code(const Plan &plan, std::string *why_not)
{
    if (!generated_code_allowed()) {
        *why_not = "generated code is off (no AVX2, or VASKEL_JIT=0)";
        return nullptr;
    }
    const int sources = plan.k * plan.w;
    const int outputs = int(plan.output_devices.size()) * plan.w;
    if (plan.stripe() > kMostStripe || plan.matrix.size() != size_t(sources) * size_t(outputs)) {
        *why_not = "the stripe is beyond the generator";
        return nullptr;
    }
    size_t ones = 0;
    for (uint8_t bit : plan.matrix) ones += bit;
    if (ones > kMostOnes) {
        *why_not = "the bitmatrix is beyond the generator";
        return nullptr;
    }
    try {
        const bool evex = !avx2_only.load() && avx512_code_allowed();
        auto passes_of = [&](int rows, int min_shared) {
            std::vector<Pass> passes;
            for (int first = 0; first < outputs; first += rows)
                passes.push_back(
                    make_pass(plan.matrix, sources, first, std::min(rows, outputs - first), min_shared, evex));
            return passes;
        };
        const std::vector<Pass> passes = passes_of(kPassRows, kMinShared);

        using Form = GeneratedCode::Form;
        auto code = std::unique_ptr<GeneratedCode>(new GeneratedCode());
        code->w_ = plan.w;
        code->packetsize_ = plan.packetsize;
        std::vector<uint8_t> buffer(kMostCodeBytes);
        Generator gen(buffer.data(), buffer.size());
        size_t at[3] = {0, 0, 0};
        bool made[3] = {true, plan.packetsize % 64 == 0,
                        outputs > kPassRows && outputs <= kCrowdedPassRows && plan.packetsize >= kCrowdedPacketsize};
        GeneratedCode::Counts counted_once;
        gen.emit(plan, passes, code->counts_, Form::in_place, evex);
        if (made[int(Form::streamed)]) {
            gen.align(64);
            at[int(Form::streamed)] = gen.getSize();
            gen.emit(plan, passes, counted_once, Form::streamed, evex);
        }
        if (made[int(Form::crowded)]) {
            gen.align(64);
            at[int(Form::crowded)] = gen.getSize();
            gen.emit(plan, passes_of(kCrowdedPassRows, kCrowdedMinShared), counted_once, Form::crowded, evex);
        }
        if (!code->memory_.seal_copy_of(gen.getCode(), gen.getSize())) {
            *why_not = "executable memory was refused";
            return nullptr;
        }
        const char *start = static_cast<const char *>(code->memory_.start());
        for (int f = 0; f < 3; ++f)
            if (made[f]) code->entries_[f] = reinterpret_cast<GeneratedCode::Entry>(const_cast<char *>(start + at[f]));
        code->code_bytes_ = gen.getSize();
        for (int f = 0; f < 3; ++f) {
            if (made[f] && !agrees_with_interpreter(plan, *code, Form(f))) {
                *why_not = "the generated code failed its check against the interpreter";
                return nullptr;
            }
        }
        return code;
    } catch (const Unserved &u) {
        *why_not = u.why;
    } catch (const Xbyak::Error &e) {
        *why_not = std::string("the assembler refused: ") + e.what();
    } catch (const std::bad_alloc &) {
        *why_not = "host memory ran short";
    }
    return nullptr;
}

#endif

}  // namespace cpu_engine
}  // namespace vaskel
