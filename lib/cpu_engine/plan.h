// CPU engine plans: a bitmatrix (and an erasure pattern) turned once into an
// XOR program over the packets of one stripe, then run over any number of
// stripes, by any number of threads at once (a plan never changes).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "generated_code.h"
#include "program.h"

namespace vaskel {
namespace cpu_engine {

struct Plan {
    int k = 0, m = 0, w = 0, packetsize = 0;
    bool decoding = false;
    std::vector<int> source_devices;  // the k device ids read, in row order
    std::vector<int> output_devices;  // the device ids written, in row order
    std::vector<uint8_t> matrix;  // output rows by source columns, 0 or 1: what both programs compute
    Program program;
    size_t window = 0;       // bytes of each packet one pass of the program covers
    size_t plain_xors = 0;   // XORs of the one-XOR-per-set-bit program

    // The plan's machine code, made at most once (at planning for an encode,
    // for a decode plan once the interpreter has coded enough of it) and
    // freed with the plan; null while the interpreter runs it.
    mutable std::atomic<const GeneratedCode *> code{nullptr};
    mutable std::atomic<int64_t> interpreted{0};  // source bytes of the runs so far, while null
    mutable std::mutex generating;
    mutable std::unique_ptr<GeneratedCode> code_kept;  // under `generating`
    mutable bool generation_tried = false;             // under `generating`
    mutable std::string why_no_code;                   // under `generating`, once tried and failed

    int64_t stripe() const { return int64_t(w) * packetsize; }
};

using PlanPtr = std::shared_ptr<const Plan>;

// The bitmatrix as 0/1 bytes: Jerasure counts any non-zero entry as set.
std::vector<uint8_t> bits_of(const int *matrix, size_t entries);

// Which code runs plans: the interpreter alone (as under VASKEL_JIT=0),
// generated code from an encode plan's first run and in a decode plan's
// runs once the interpreter has coded 8 MiB of its sources, the run under
// way's included (the default: a new erasure pattern starts at once, and one
// that codes enough to repay its code gets it, within its first run if that
// is big enough), or generated code from every plan's first run. Tests and
// benchmarks force the first and the last.
enum class Tiers { interpreter_only, tiered, generated_first };
void set_tiers(Tiers tiers);
Tiers tiers();

// Whether generated code runs wherever it can (Tiers::generated_first), even
// on devices where the interpreter is faster.
bool generated_code_forced();

// Whether a run may use generated code: as the environment says (VASKEL_JIT),
// never, or wherever the machine runs it (a plan's options).
enum class CodeChoice { by_default, never, where_possible };

// The one rule of the tiers: how many of a run's first stripes the
// interpreter codes before the plan's code takes the rest (all of them when
// no code will). Counts them as interpreted.
int64_t stripes_interpreted_first(const Plan &plan, int64_t stripes, CodeChoice choice = CodeChoice::by_default);

// The code for the stripes after those, generating it now where it was
// never tried; null: the interpreter (no code, or another thread is making
// it).
const GeneratedCode *code_after_interpreter(const Plan &plan, CodeChoice choice = CodeChoice::by_default);

// The source bytes a decode plan interprets before its code is made.
int64_t generation_threshold();

// Whether a run with this choice may use generated code at all, and if not,
// why (for those who ask what a plan runs).
bool code_may_run(CodeChoice choice, std::string *why_not = nullptr);

// Tests: the source bytes a decode plan interprets before its code is made;
// negative restores the default.
void set_generation_threshold_for_tests(int64_t source_bytes);

// Generates the plan's code unless that was tried before; false where it
// cannot be made (the reason under VASKEL_VERBOSE). Never waits for another
// thread's generation when `wait` is false.
bool generate_for(const Plan &plan, bool wait);

// The checks of every CPU engine call, as statuses of vaskel.h: k, m
// positive, w in 1..32, packetsize a positive multiple of 8, the bitmatrix
// within 2^31 bytes.
int check_geometry(int k, int m, int w, int packetsize);

// Status; *plan set on success only. The bitmatrix is read, not kept.
int make_encode_plan(PlanPtr *plan, int k, int m, int w, const int *bitmatrix, int packetsize);
int make_decode_plan(PlanPtr *plan, int k, int m, int w, const int *bitmatrix, const int *erasures,
                     int packetsize);

// As above, from the process's plan cache when the same call was planned
// before (the plan is then shared).
int cached_encode_plan(PlanPtr *plan, int k, int m, int w, const int *bitmatrix, int packetsize);
int cached_decode_plan(PlanPtr *plan, int k, int m, int w, const int *bitmatrix, const int *erasures,
                       int packetsize);

// The bytes a plan holds: its matrix, program and generated code.
size_t plan_bytes(const Plan &plan);

// The plan cache's byte budget: the least recently used plans leave while
// the plans held (with their keys and generated code) take more.
void set_plan_cache_budget(size_t bytes);

struct CacheCounts {
    size_t plans, bytes, budget;
};
CacheCounts plan_cache_counts();

// The buffers and size a run of the plan needs: every one of the k + m
// buffers given, size a whole number of stripes. Status.
int check_run(const Plan &plan, char **data_ptrs, char **coding_ptrs, int64_t size);

// Encodes, or rebuilds the plan's lost devices, on buffers of size bytes per
// device; refuses what check_run refuses, with nothing written. threads: at
// most that many, the calling one included; 0 follows set_threads.
int run_plan(const Plan &plan, char **data_ptrs, char **coding_ptrs, int64_t size, int threads = 0,
             CodeChoice choice = CodeChoice::by_default);

// The code a run of the plan on these buffers would take now: its
// generated code in one form, or Form::interpreter. Changes nothing.
GeneratedCode::Form form_of_run(const Plan &plan, char **data_ptrs, char **coding_ptrs, int64_t size);

// Threads a run may use; 0 is every core the process may run on. Status.
int set_threads(int threads);

}  // namespace cpu_engine
}  // namespace vaskel
