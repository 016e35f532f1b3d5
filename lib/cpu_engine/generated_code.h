// A plan compiled into machine code of its own: straight-line code for a
// window of every packet of a stripe (32 bytes with AVX2, 64 with
// AVX-512VL's 32 registers and three-input XORs), looped over the windows
// and stripes of a run. The interpreter stays for everything it does not
// serve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "executable_memory.h"

namespace vaskel {
namespace cpu_engine {

struct Plan;

class GeneratedCode {
public:
    // devices: the plan's source devices, then its output devices, each at
    // the first byte of the first stripe to code; stripes > 0.
    using Entry = void (*)(char *const *devices, int64_t stripes);

    // The forms of a plan's code: outputs stored in place; stored around the
    // caches as whole lines (for outputs not read back soon); or passes over
    // all output rows at once, each source read once a window, for devices
    // crowded at one offset of their pages, whose lines compete for the
    // L1's 8 ways. `interpreter`: none of them, for devices where the
    // interpreter is faster.
    enum class Form { in_place = 0, streamed = 1, crowded = 2, interpreter = 3 };

    void run(char *const *devices, int64_t stripes, Form form) const { entries_[int(form)](devices, stripes); }

    // The form for devices at these addresses (the sources, then the
    // outputs), `large` for a run whose outputs would only push the sources
    // out of the caches. Streamed needs packets of whole 64-byte steps and
    // every output on a 64-byte boundary at an offset of its page of its own.
    // `interpreter` only where or_interpreter (a run that stays in the caches).
    Form form_for(char *const *devices, size_t sources, size_t count, bool large, bool or_interpreter = true) const;
    size_t code_bytes() const { return code_bytes_; }
    size_t mapped_bytes() const { return memory_.mapped_bytes(); }  // the pages the code takes

    // The machine code of one form, for those who look at it (nothing where
    // the form was not made): from its entry to the next form's, padding
    // included.
    struct Body {
        const uint8_t *start = nullptr;
        size_t bytes = 0;
    };
    Body body_of(Form form) const;
    bool wide() const { return wide_; }

    // What the code does per window, for the benchmark's rows.
    struct Counts {
        size_t loads = 0, xors = 0, stores = 0, spills = 0;
    };
    const Counts &counts_per_window() const { return counts_; }

private:
    friend std::unique_ptr<GeneratedCode> generate_code(const Plan &plan, std::string *why_not);
    ExecutableMemory memory_;
    Entry entries_[3] = {nullptr, nullptr, nullptr};
    size_t code_bytes_ = 0;
    Counts counts_;
    int w_ = 0, packetsize_ = 0;
    bool wide_ = false;  // AVX-512VL code
};

// "in_place", "streamed", "crowded" or "interpreter".
const char *form_name(GeneratedCode::Form form);

// The plan's code, checked against the portable interpreter on random data
// before it is returned; null, with the reason, where it cannot be made
// (another architecture, no AVX2, a geometry beyond the generator, executable
// memory refused) or fails its check.
std::unique_ptr<GeneratedCode> generate_code(const Plan &plan, std::string *why_not);

// Whether this machine runs generated code at all: x86-64 with AVX2, and no
// VASKEL_JIT=0 in the environment.
bool generated_code_allowed();

// Whether the machine could run it, whatever VASKEL_JIT says: x86-64 with
// AVX2 (a plan's options may ask for code where the environment does not).
bool machine_runs_generated_code();

// Whether the code it generates uses AVX-512VL: 32 vector registers,
// three-input XORs and windows of 64 bytes.
bool avx512_code_allowed();

// Tests: the generator leaves out one XOR of every body it emits, so that
// the check before first use must catch it.
void miscompile_for_tests(bool miscompile);

// Tests: a wrong body planted in one form of the code alone, which its check
// must catch: one XOR left out, or a step from one stripe to the next 64
// bytes too long (wrong from the second stripe on). PlantedFault::none
// plants nothing.
enum class PlantedFault { none, one_xor, stripe_step };
void plant_fault_for_tests(GeneratedCode::Form form, PlantedFault fault);

// Tests: code for AVX2 alone, as on machines without AVX-512VL, where the
// generator would use it.
void avx2_only_for_tests(bool only);

}  // namespace cpu_engine
}  // namespace vaskel
