/*
 * Turns passes of virtual ops into x86-64 vector instructions, deciding while it emits which
 * values sit in registers, which in stack slots and which are read straight from the packets. For
 * a pass, the op positions that use each value are listed first; the ops are then emitted in
 * order, and the value whose next use lies furthest ahead gives up its register. Packets, spills
 * and staging are addressed through the frame and register layout computed here, so the code
 * around a body must set up that same layout. What cannot be served ends the emission with an
 * Unserved exception.
 */
#if defined(__x86_64__)
#include "window_body.h"

#include <algorithm>
#include <iterator>

namespace vaskel {
namespace cpu_engine {

using Xbyak::Reg64;
using Xbyak::Xmm;
using Xbyak::Ymm;

Layout make_layout(int devices, int sources, int w, int64_t packetsize)
{
    using namespace Xbyak::util;
    Layout l;
    l.devices = devices;
    l.sources = sources;
    l.w = w;
    l.packetsize = packetsize;
    l.stripe = int64_t(w) * packetsize;
    // rax, r14, r15 and rsp are left out: the window offset, the spare pointer, the prefetch
    // offset and the frame need them. With 14 devices, 0 to 11 stay resident while 12 and 13 go
    // through r14.
    const Reg64 all[] = {rcx, rdx, rbx, rsi, rdi, rbp, r8, r9, r10, r11, r12, r13};
    for (int d = 0; d < std::min(devices, 12); ++d) l.resident.push_back(all[d]);
    l.spare = r14;
    l.slots_at = 0;
    l.pointers_at = kSlots * kSlotBytes;
    l.stripes_at = l.pointers_at + 8 * devices;
    l.windows_at = l.stripes_at + 8;
    l.saved_sp_at = l.windows_at + 8;
    // Rounded up to 64 because staging is accessed with aligned moves. With 14 devices, 10 of them
    // sources, and w = 8, the pointers start at 8192, stripes_at is 8304, windows_at 8312,
    // saved_sp_at 8320 and staging_at 8384; 4 * 8 staging slots then make the frame 10432 bytes.
    l.staging_at = (l.saved_sp_at + 8 + 63) & ~63;
    l.frame = l.staging_at + kSlotBytes * (devices - sources) * w;
    return l;
}

namespace {

constexpr int kVectorRegisters = 32;  // with AVX-512VL; 16 without

// reg_of_ and value_in_ are inverses of each other, so a change to one needs the matching change
// to the other. A value may be in a register and a slot at once; both then hold the same bytes,
// because a value reloaded to be changed gives up its slot.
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
        // Nothing is assumed about what code emitted earlier left in the spare register, so the
        // first use of a non-resident device loads its pointer.
        spare_holds_ = -1;
        size_t total = 0;
        for (const Pass &p : passes) total += p.ops.size();
        // One prefetch follows each group of `every` ops. With 100 ops and 4 prefetches, every =
        // 100 / 5 = 20, so they come after ops 19, 39, 59 and 79.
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

    // Registers and slots are forgotten between passes, so a pass must have stored its rows by its
    // end, and the next one loads its sources afresh. A value's use list is ascending and includes
    // the ops that write it, which keeps an accumulator alive between its terms and up to its
    // store.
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

    // First op strictly after `after` that uses v, or kNever. The cursor moves only forward, so
    // within a pass queries must come with non-decreasing positions; asking about an earlier op
    // would miss uses already skipped.
    int next_use(int v, int after)
    {
        const std::vector<int> &u = uses_[size_t(v)];
        size_t &c = cursor_[size_t(v)];
        while (c < u.size() && u[c] <= after) ++c;
        return c < u.size() ? u[c] : kNever;
    }

    bool is_source(int v) const { return v < p_->sources; }

    // Slicing to Xmm keeps the register's width, which Xbyak stores in the operand base class, so
    // one return type serves the three vector sizes.
    Xmm vec(int r) const { return width_ == 64 ? Xmm(Xbyak::Zmm(r)) : width_ == 32 ? Xmm(Ymm(r)) : Xmm(r); }

    Reg64 device_base(int device)
    {
        if (device < int(l_.resident.size())) return l_.resident[size_t(device)];
        // An address built on the spare register holds only until another non-resident device is
        // asked for. One spare is enough because an emitted instruction has at most one packet
        // operand.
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
        // Sources are numbered device by device, w packets each: with w = 8, source 19 is packet 3
        // of device 2.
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
        // Only the stack is written here. The streamed body for the same rows, 32 bytes further
        // on, must run afterwards to move this half into the packet.
        case Stores::staged: store_aligned(staged_half(global_row), r); return;
        // vmovntdq faults on an address not aligned to the vector's width, so the packets must be
        // placed accordingly; the streamed case below has the same need.
        case Stores::whole_lines: g_.vmovntdq(output_address(global_row, offset_), vec(r)); return;
        case Stores::streamed: {
            // r is locked because the allocator may not know it is in use: Kind::zero passes a
            // register that no value owns. The register taken here stays unowned, hence free again
            // for the next op.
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
        // Sources are read again from their packet and never take a spill slot.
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

    // Picks the unlocked register whose value is needed latest, or -1 if every register is locked.
    // Uses are counted after op i, so an operand that op i reads for the last time looks dead and
    // would go first; callers must lock the operands they still need.
    int furthest_resident(int i, uint32_t locked, int *use)
    {
        int victim = -1, furthest = -1;
        for (int r = 0; r < registers_; ++r) {
            if ((locked >> r) & 1) continue;
            // An empty register reports a use beyond kNever, so it ranks above even a dead value
            // and evicting for it costs nothing.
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
            // A spill is written only if the bytes would otherwise be lost. Sources can be reread,
            // an existing slot is still current, and a value with no later use is simply dropped.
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
        // A value on its last use stays a memory operand even when a register is free. Otherwise,
        // if v is needed next at op 40 and the furthest resident at op 60, v is loaded; if that
        // resident is needed at op 30, it keeps its register.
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
            // The VEX and EVEX forms of this XOR accept an unaligned memory operand, so packets
            // need no particular alignment here.
            vxor(dst, first, home(v));
        }
    }

    // acc ^= x ^ y in one instruction: at most one operand from memory.
    void xor2_into(int acc, int x, int y, int i)
    {
        uint32_t locked = 1u << acc;
        // Puts an operand that already has a register in x, leaving y as the one that may come
        // from memory. y's register, if any, is locked before x is loaded.
        if (reg_of_[size_t(x)] < 0 && reg_of_[size_t(y)] >= 0) std::swap(x, y);
        if (reg_of_[size_t(y)] >= 0) locked |= 1u << reg_of_[size_t(y)];
        int rx = reg_of_[size_t(x)];
        if (rx < 0) {
            // Both operands are in memory and one has to be loaded, so the load goes to the one
            // that earns a register for later ops.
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
            // 0x96 is the truth table of a three-input XOR: the result bit is set where one or all
            // three of the input bits are set.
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
            // The register is never recorded as owned, since the zero is stored at once and has no
            // later use.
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
            // The first term is copied, loaded or taken over rather than XORed into a cleared
            // register, so a row of n terms taken singly costs n - 1 XORs.
            const bool started = reg_of_[size_t(acc)] >= 0 || slot_of_[size_t(acc)] >= 0;
            if (!started) {
                int rx = reg_of_[size_t(x)];
                if (rx < 0 && worth_keeping(x, i, 0)) rx = bring(x, i, 0);
                if (rx >= 0 && next_use(x, i) == kNever) {
                    // x ends here: its register becomes the accumulator.
                    value_in_[rx] = acc;
                    reg_of_[size_t(acc)] = rx;
                    // Cleared before release(x), which would otherwise mark rx empty and lose the
                    // accumulator just placed there. No instruction is emitted for this takeover.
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
            // With no accumulator yet, the row's first two terms need only a two-input XOR, the
            // same work as making a temporary.
            if (reg_of_[size_t(acc)] < 0 && slot_of_[size_t(acc)] < 0) {
                make_sum(op, i);
                return;
            }
            // Both operands' registers are locked while the accumulator is reloaded; one on its
            // last use would otherwise be the preferred victim.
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
            // The XOR has a separate destination, so writing over a is fine once nothing later
            // reads it, and this saves a register. Otherwise a must survive and the sum gets its
            // own.
            if (next_use(a, i) == kNever) {
                r = ra;
                reg_of_[size_t(a)] = -1;
                value_in_[ra] = -1;
                release(a);
            } else {
                r = take_register(i, locked);
            }
            // r has no recorded owner yet, so it is locked here; loading b could otherwise pick it
            // as an empty register.
            xor_into(r, ra, b, i, locked | (1u << r));
            value_in_[r] = op.dst;
            reg_of_[size_t(op.dst)] = r;
            settle(b, i);
            settle(op.dst, i);
        }
    }
};

}  // namespace

// Each call builds a new Body, so no allocation state passes from one window to the next; only
// counts accumulates. If Unserved is thrown, the instructions emitted so far remain in gen.
void WindowBody::emit(const std::vector<Pass> &passes, const std::vector<std::pair<int, int64_t>> &prefetches,
                      bool prefetch_for_write_from_outputs) const
{
    Body(gen, layout, width, offset, counts, evex, drop_one_xor, stores)
            .emit(passes, prefetches, prefetch_for_write_from_outputs);
}

}  // namespace cpu_engine
}  // namespace vaskel

#endif
