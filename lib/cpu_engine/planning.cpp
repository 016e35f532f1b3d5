// Planning: a bitmatrix, or a bitmatrix and an erasure pattern, made into
// the rows a plan computes and their optimised program.
#include "plan.h"

#include <algorithm>
#include <new>

#include "code_dump.h"
#include "engine_limits.h"
#include "erasure_list.h"
#include "rebuild_rows.h"
#include "vaskel.h"
#include "verbose.h"

namespace vaskel {
namespace cpu_engine {

namespace {

// Bytes of each packet one pass covers: every row of the program within
// about half of a 32 KiB L1 where that leaves 256 bytes or more, else 256
// (eight AVX2 vectors; measured, shorter passes lose more to reading each
// op's operand list than they gain in cache hits); never beyond the packet.
size_t window_for(const Program &program, int packetsize)
{
    size_t window = 16 * 1024 / size_t(std::max(1, program.rows()));
    window = std::max<size_t>(256, window & ~size_t(63));
    return std::min(window, size_t(packetsize));
}

std::shared_ptr<Plan> new_plan(int k, int m, int w, int packetsize)
{
    auto plan = std::make_shared<Plan>();
    plan->k = k;
    plan->m = m;
    plan->w = w;
    plan->packetsize = packetsize;
    return plan;
}

void finish(Plan &plan, std::vector<uint8_t> matrix)
{
    const int sources = plan.k * plan.w;
    const int outputs = int(plan.output_devices.size()) * plan.w;
    plan.program = make_program(matrix, outputs, sources, true);
    plan.plain_xors = plain_xors(matrix, outputs, sources);
    plan.window = window_for(plan.program, plan.packetsize);
    plan.matrix = std::move(matrix);
}

std::atomic<int> tiers_now{int(Tiers::tiered)};

// A decode plan is generated once the interpreter has coded 8 MiB of its
// sources, those of the run under way counted as it goes: generating costs
// about what the interpreter takes for that much of a k 10 m 4 decode (bench
// rows cpu_generate_decode and cpu_decode_interpreter), so a plan never pays
// more than twice what the better choice would have cost had its future been
// known, and a run far bigger than that gets the code for most of its
// stripes (cpu_decode_new_pattern at 16 MiB per device). A pattern that
// never codes that much never pays for code, and every run starts at once.
constexpr int64_t kGenerateAfter = int64_t(8) << 20;
std::atomic<int64_t> generate_after{kGenerateAfter};

}  // namespace

void set_tiers(Tiers tiers) { tiers_now.store(int(tiers), std::memory_order_relaxed); }

Tiers tiers() { return Tiers(tiers_now.load(std::memory_order_relaxed)); }

bool generated_code_forced() { return Tiers(tiers_now.load(std::memory_order_relaxed)) == Tiers::generated_first; }

bool generate_for(const Plan &plan, bool wait)
{
    std::unique_lock<std::mutex> lock(plan.generating, std::defer_lock);
    if (wait)
        lock.lock();
    else if (!lock.try_lock())
        return false;
    if (!plan.generation_tried) {
        plan.generation_tried = true;
        std::string why_not;
        plan.code_kept = generate_code(plan, &why_not);
        if (plan.code_kept) {
            plan.code.store(plan.code_kept.get(), std::memory_order_release);
            dump_code_if_asked(plan, *plan.code_kept);
        } else {
            plan.why_no_code = why_not;
            say("CPU engine: no generated code for the %s plan of k %d m %d w %d packetsize %d (%s); "
                    "the interpreter runs it",
                    plan.decoding ? "decode" : "encode", plan.k, plan.m, plan.w, plan.packetsize, why_not.c_str());
        }
    }
    return plan.code.load(std::memory_order_acquire) != nullptr;
}

void set_generation_threshold_for_tests(int64_t source_bytes)
{
    generate_after.store(source_bytes < 0 ? kGenerateAfter : source_bytes, std::memory_order_relaxed);
}

int64_t generation_threshold() { return generate_after.load(std::memory_order_relaxed); }

bool code_may_run(CodeChoice choice, std::string *why_not)
{
    const char *why = nullptr;
    if (Tiers(tiers_now.load(std::memory_order_relaxed)) == Tiers::interpreter_only)
        why = "the process runs the interpreter alone";
    else if (choice == CodeChoice::never)
        why = "the plan's options ask for no generated code";
    else if (!machine_runs_generated_code())
        why = "this machine runs no generated code (no AVX2)";
    else if (choice == CodeChoice::by_default && !generated_code_allowed())
        why = "VASKEL_JIT=0 in the environment";
    if (why != nullptr && why_not != nullptr) *why_not = why;
    return why == nullptr;
}

int64_t stripes_interpreted_first(const Plan &plan, int64_t stripes, CodeChoice choice)
{
    const Tiers tiers = Tiers(tiers_now.load(std::memory_order_relaxed));
    if (!code_may_run(choice)) return stripes;
    if (plan.code.load(std::memory_order_acquire) != nullptr || !plan.decoding || tiers == Tiers::generated_first)
        return 0;
    // Source bytes, saturated: no run reads more than memory holds.
    const int64_t per_stripe = int64_t(plan.k) * plan.stripe();
    const int64_t bytes = stripes > INT64_MAX / per_stripe ? INT64_MAX / 2 : stripes * per_stripe;
    const int64_t before = plan.interpreted.fetch_add(bytes, std::memory_order_relaxed);
    const int64_t after = generate_after.load(std::memory_order_relaxed);
    if (before >= after) return 0;
    return std::min(stripes, (after - before + per_stripe - 1) / per_stripe);
}

const GeneratedCode *code_after_interpreter(const Plan &plan, CodeChoice choice)
{
    if (!code_may_run(choice)) return nullptr;
    if (const GeneratedCode *code = plan.code.load(std::memory_order_acquire)) return code;
    // A run that finds another thread generating interprets meanwhile.
    generate_for(plan, false);
    return plan.code.load(std::memory_order_acquire);
}

std::vector<uint8_t> bits_of(const int *matrix, size_t entries)
{
    std::vector<uint8_t> bits(entries);
    for (size_t e = 0; e < entries; ++e) bits[e] = matrix[e] != 0;
    return bits;
}

int check_geometry(int k, int m, int w, int packetsize)
{
    return plain_geometry_fault(k, m, w, packetsize, Direction::encode) ? VASKEL_ERR_PARAMETER : VASKEL_OK;
}

int make_encode_plan(PlanPtr *out, int k, int m, int w, const int *bitmatrix, int packetsize)
{
    if (int status = check_geometry(k, m, w, packetsize)) return status;
    if (out == nullptr || bitmatrix == nullptr) return VASKEL_ERR_NULL;
    try {
        auto plan = new_plan(k, m, w, packetsize);
        for (int id = 0; id < k; ++id) plan->source_devices.push_back(id);
        for (int id = k; id < k + m; ++id) plan->output_devices.push_back(id);
        finish(*plan, bits_of(bitmatrix, size_t(m) * w * k * w));
        // An encode plan is made once per geometry and run many times.
        code_after_interpreter(*plan);
        *out = std::move(plan);
        return VASKEL_OK;
    } catch (const std::bad_alloc &) {
        return VASKEL_ERR_MEMORY;
    }
}

int make_decode_plan(PlanPtr *out, int k, int m, int w, const int *bitmatrix, const int *erasures, int packetsize)
{
    if (int status = check_geometry(k, m, w, packetsize)) return status;
    if (out == nullptr || bitmatrix == nullptr || erasures == nullptr) return VASKEL_ERR_NULL;
    const int64_t kw = int64_t(k) * w;
    if (plain_geometry_fault(k, m, w, packetsize, Direction::decode)) return VASKEL_ERR_PARAMETER;
    try {
        // The erasure list first, so that a bad one is told from a singular
        // system.
        const ErasureList erased = read_erasures(k, m, erasures);
        if (!erased.decodable(m)) return VASKEL_ERR_ERASURES;
        const std::vector<char> &lost = erased.lost;
        auto plan = new_plan(k, m, w, packetsize);
        plan->decoding = true;

        // Rows over the sources: the first k survivors when a data device is
        // lost (the survivors Jerasure decodes from), else the data devices.
        const size_t sources = size_t(kw);
        bool data_lost = false;
        for (int id = 0; id < k; ++id) data_lost |= lost[size_t(id)] != 0;
        BitRows decoding;  // rows rebuilding each data device's bit-rows from the sources
        std::vector<int> src_ids;
        if (data_lost) {
            if (!decoding_bit_rows(k, m, w, bitmatrix, lost, &src_ids, &decoding)) return VASKEL_ERR_SINGULAR;
        } else {
            for (int j = 0; j < k; ++j) src_ids.push_back(j);
        }
        std::vector<int> position(size_t(k), -1);  // source of each surviving data device
        for (int j = 0; j < k; ++j) {
            plan->source_devices.push_back(src_ids[size_t(j)]);
            if (src_ids[size_t(j)] < k) position[size_t(src_ids[size_t(j)])] = j;
        }
        for (int id = 0; id < k + m; ++id)
            if (lost[size_t(id)]) plan->output_devices.push_back(id);

        std::vector<uint8_t> matrix(plan->output_devices.size() * w * sources, 0);
        BitRows row(1, sources);
        size_t out_row = 0;
        for (int id : plan->output_devices) {
            for (int x = 0; x < w; ++x, ++out_row) {
                uint64_t *bits = row.row(0);
                if (id < k) {
                    std::copy_n(decoding.row(size_t(id) * w + x), row.words, bits);
                } else {
                    // A lost coding device: its bitmatrix row over the data,
                    // each lost data device replaced by the rows that
                    // rebuild it.
                    std::fill_n(bits, row.words, 0);
                    const int *coding = bitmatrix + (size_t(id - k) * w + size_t(x)) * sources;
                    for (int j = 0; j < k; ++j) {
                        for (int y = 0; y < w; ++y) {
                            if (!coding[size_t(j) * w + y]) continue;
                            if (position[size_t(j)] >= 0) {
                                row.flip(0, size_t(position[size_t(j)]) * w + y);
                            } else {
                                const uint64_t *data_row = decoding.row(size_t(j) * w + y);
                                for (size_t i = 0; i < row.words; ++i) bits[i] ^= data_row[i];
                            }
                        }
                    }
                }
                uint8_t *to = &matrix[out_row * sources];
                for (size_t c = 0; c < sources; ++c) to[c] = uint8_t(bits[c / 64] >> (c % 64) & 1);
            }
        }
        finish(*plan, std::move(matrix));
        *out = std::move(plan);
        return VASKEL_OK;
    } catch (const std::bad_alloc &) {
        return VASKEL_ERR_MEMORY;
    }
}

}  // namespace cpu_engine
}  // namespace vaskel
