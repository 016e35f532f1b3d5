// The generator: a plan's bitmatrix rows into x86-64 vector code, with
// xbyak. Per window (32 bytes of every packet of a stripe, 64 with
// AVX-512VL) the output rows are taken in passes (window_passes.h), each
// emitted as straight-line code (window_body.h); this file makes the
// function around them: the loops over the windows and stripes of a run, the
// prefetches of the next stripe, and the forms of the code a plan gets
// (GeneratedCode::Form), each checked before first use (self_check.h).
#include "generated_code.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "plan.h"

#if defined(__x86_64__)
#include "self_check.h"
#include "window_body.h"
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

bool machine_runs_generated_code()
{
#if defined(__x86_64__)
    static const bool runs = [] {
        __builtin_cpu_init();
        return bool(__builtin_cpu_supports("avx2"));
    }();
    return runs;
#else
    return false;
#endif
}

bool generated_code_allowed()
{
    static const bool allowed = [] {
        const char *jit = std::getenv("VASKEL_JIT");
        return !(jit != nullptr && std::strcmp(jit, "0") == 0) && machine_runs_generated_code();
    }();
    return allowed;
}

bool avx512_code_allowed()
{
#if defined(__x86_64__)
    static const bool allowed = [] {
        Xbyak::util::Cpu cpu;
        return machine_runs_generated_code() && cpu.has(Xbyak::util::Cpu::tAVX512F) &&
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

// Rows a pass: 16 (two coding devices at w 8) spill a few accumulators but
// read each source half as often as 8 do, which pays where the devices share
// their page offsets and their lines compete for the L1's ways; 32 spilled
// many values a window and lost in cache (bench rows cpu_encode, k 10 m 4,
// separate_paged).
constexpr int kPassRows = 16;
// Where more devices than the L1 has ways share a page offset, one pass over
// all rows (up to 32) reads each source once a window, and pays its spills
// (bench rows cpu_encode at packetsizes 1024 and 2048, separate_paged). Made
// for packets of 1 KiB and more only, whose w packets share 4 or fewer L1
// sets a step at one page offset; at 256 bytes they spread over 16 and the
// form gained nothing measurable, while making it tripled the time to
// generate.
constexpr int kCrowdedPassRows = 32;
constexpr int kCrowdedPacketsize = 1024;
// Its pairs: those of 8 rows or more. With 3, as in the passes of 16, the
// search took several times as long for k 10 m 4 and coded no faster (bench
// rows cpu_generate_decode and cpu_encode at packetsize 1024,
// separate_paged).
constexpr int kCrowdedMinShared = 8;
constexpr int kMinShared = 3;
constexpr size_t kMostCodeBytes = size_t(1) << 20;
constexpr size_t kMostOnes = size_t(1) << 16;
constexpr int64_t kMostStripe = int64_t(1) << 29;  // displacements stay 32-bit, prefetches included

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
        auto body = [&](int width, int64_t offset, Stores stores = Stores::in_place) {
            GeneratedCode::Counts &into = counted ? others : counts;
            counted = true;
            return WindowBody{*this, l_, width, offset, into, evex, drop_one_xor, stores};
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
        // half as fast from memory). Outputs streamed around the caches are
        // not prefetched: a prefetch for writing reads each line that the
        // store then writes whole (k 10 m 4: 18 streams of traffic instead
        // of 14); nor are the outputs of the AVX-512VL code, whose stores their
        // prefetches did not speed (bench rows cpu_encode and
        // cpu_decode_one_data, slices and separate_paged).
        //
        // The streamed form prefetches instead the lines of each packet two
        // 64-byte steps ahead (into the next stripe at its end): a stripe
        // ahead, large packets put more lines in flight than the L1 holds,
        // and one step or three ahead was slower (bench rows cpu_encode at
        // packetsizes 256 to 4096, slices).
        const int steps_ahead = streamed ? 2 : 0;
        std::vector<std::pair<int, int64_t>> lines;
        const int prefetched = streamed || evex ? int(plan.source_devices.size()) : devices;
        for (int d = 0; d < prefetched; ++d)
            for (int x = 0; x < plan.w; ++x) lines.push_back({d, steps_ahead > 0 ? packetsize * x : 64 * x});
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
            if (steps_ahead > 0) {
                // windows_at counts the steps left in the stripe, this one
                // included.
                const int ahead = int(std::min<int64_t>(steps_ahead, pairs));
                Xbyak::Label in_this_stripe;
                lea(kPrefetch, ptr[kOffset + 64 * ahead]);
                if (pairs > 1) {
                    cmp(qword[rsp + l.windows_at], ahead);
                    jg(in_this_stripe);
                }
                add(kPrefetch, int32_t(l.stripe - packetsize));
                L(in_this_stripe);
            }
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

}  // namespace

std::unique_ptr<GeneratedCode> generate_code(const Plan &plan, std::string *why_not)
{
    if (!machine_runs_generated_code()) {
        *why_not = "this machine runs no generated code (no AVX2)";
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
        code->wide_ = evex;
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

