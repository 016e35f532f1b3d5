// The status-returning calls of vaskel.h: the CPU engine's plans, and the
// encode and decode calls that run the engine chosen for them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "device_placement.h"
#include "gpu/device_ops.h"
#include "gpu/plain_gpu_path.h"
#include "vaskel.h"
#include "cpu_engine/code_dump.h"
#include "cpu_engine/plan.h"
#include "cpu_engine/update.h"
#include "verbose.h"

using vaskel::cpu_engine::PlanPtr;

// The handle a caller holds. Freeing it destroys this PlanPtr and the settings beside it; code and
// verbose are set only by make_plan_with, so a handle made without options keeps the defaults
// here.
struct vaskel_plan {
    PlanPtr plan;
    int update_of = -1;  // an update plan's data device; -1 for encode and decode plans
    vaskel::cpu_engine::CodeChoice code = vaskel::cpu_engine::CodeChoice::by_default;
    int verbose = -1;  // its calls' VerboseScope
};

using namespace vaskel::cpu_engine;

namespace {

// The version macros reach # in two steps: VASKEL_VERSION_TEXT expands its arguments before
// VASKEL_TEXT quotes them, where quoting directly would give the macros' names. Adjacent literals
// then join, so 1, 2, 3 becomes "1.2.3".
#define VASKEL_TEXT(x) #x
#define VASKEL_VERSION_TEXT(a, b, c) VASKEL_TEXT(a) "." VASKEL_TEXT(b) "." VASKEL_TEXT(c)
constexpr char kVersion[] = VASKEL_VERSION_TEXT(VASKEL_VERSION_MAJOR, VASKEL_VERSION_MINOR, VASKEL_VERSION_PATCH);

// What vaskel_alloc aligns to: a cache line, and the widest vector the CPU
// engine loads.
constexpr size_t kAlignment = 64;

// What a message needs to name a bad parameter. A list of four values leaves direction at encode,
// so only the decode calls spell it out; calls that have no geometry at hand pass {}.
struct Geometry {
    int k = 0, m = 0, w = 0, packetsize = 0;
    vaskel::Direction direction = vaskel::Direction::encode;
};

// A call's status, said on standard error under VASKEL_VERBOSE unless it is
// success; an out-of-range parameter is named with its value.
int told(const char *call, int status, const Geometry &g = {}, int threads = 0)
{
    // Only a parameter error that will be printed goes on to build a string; any other status is
    // passed straight through.
    if (status != VASKEL_ERR_PARAMETER || !vaskel::verbose()) return vaskel::told(call, status);
    std::string why = vaskel_strerror(status);
    // The thread count comes before the geometry, because the calls that pass one leave g at its
    // zeros. If neither is at fault, the general text of vaskel_strerror stands.
    if (threads < 0)
        why = "the thread count (" + std::to_string(threads) + ") must be 0 or more";
    else if (auto fault = vaskel::plain_geometry_fault(g.k, g.m, g.w, g.packetsize, g.direction))
        why = *fault;
    return vaskel::told(call, status, why.c_str());
}

// An update's status: its data device named when it is the fault.
int told_update(const char *call, int status, int k, int m, int w, int packetsize, int device)
{
    // The device is blamed only once the geometry is sound, as the range 0 to k - 1 means nothing
    // for a bad k. With k = 4 and device = 4 the text reads "device (4) must be a data device, 0
    // to k - 1 (3)".
    if (status == VASKEL_ERR_PARAMETER && vaskel::verbose() && !vaskel::plain_geometry_fault(k, m, w, packetsize, vaskel::Direction::encode) &&
        (device < 0 || device >= k)) {
        const std::string why = "device (" + std::to_string(device) + ") must be a data device, 0 to k - 1 (" +
                                std::to_string(k - 1) + ")";
        return vaskel::told(call, status, why.c_str());
    }
    return told(call, status, {k, m, w, packetsize});
}

// A plan run by the call made for its kind: an update plan's sources are a
// delta and the coding devices, not the k data devices.
int told_kind(const char *call, bool wanted_update)
{
    return vaskel::told(call, VASKEL_ERR_PARAMETER,
                        wanted_update ? "the plan is no update plan (vaskel_plan_update makes one)"
                                      : "the plan is an update plan: vaskel_plan_run_update runs it");
}

// The options' fault, if any: each field -1, 0 or 1.
std::string options_fault(const vaskel_plan_options &o)
{
    // The fields are tried in this order and the first one out of range is returned, so a second
    // bad option is not mentioned. An empty string means no fault.
    for (auto [name, value] : {std::pair<const char *, int>{"generated_code", o.generated_code},
                               std::pair<const char *, int>{"verbose", o.verbose}})
        if (value < -1 || value > 1)
            return std::string("the option ") + name + " (" + std::to_string(value) +
                   ") must be VASKEL_PLAN_DEFAULT (-1), 0 or 1";
    return {};
}

// Turns a null pointer into the defaults and copies the caller's struct, so make_plan_with can
// read the fields without a null check.
vaskel_plan_options options_or_default(const vaskel_plan_options *options)
{
    vaskel_plan_options o;
    vaskel_plan_options_init(&o);
    return options != nullptr ? *options : o;
}

// A plan made into a vaskel_plan, set only on success.
template <class MakePlan> int make_plan(vaskel_plan **plan, MakePlan make)
{
    // Checked before anything is allocated or planned. On each failing return *plan is left as the
    // caller had it.
    if (plan == nullptr) return VASKEL_ERR_NULL;
    vaskel_plan *made = new (std::nothrow) vaskel_plan;
    if (made == nullptr) return VASKEL_ERR_MEMORY;
    // make fills the PlanPtr inside the new handle; a non-zero status means failure, and the
    // half-made handle is deleted here because the caller never sees it.
    if (int status = make(&made->plan)) {
        delete made;
        return status;
    }
    *plan = made;
    return VASKEL_OK;
}

// A plan made with options: the plain call's checks first, then the options'.
template <class MakePlan>
int make_plan_with(const char *call, vaskel_plan **plan, const vaskel_plan_options &o, const Geometry &g,
                   MakePlan make)
{
    // The option has not been checked yet, so a value outside -1 to 1 is replaced by -1 here and
    // reported by options_fault below. The scope stands outside guarded so that it covers the
    // whole call, messages included.
    vaskel::VerboseScope scope(o.verbose >= -1 && o.verbose <= 1 ? o.verbose : -1);
    return vaskel::guarded(call, [&] {
        // Bad options are refused before a plan is made, but only when the geometry is sound.
        // Otherwise control goes on to make_plan, and its status is the one told.
        const std::string fault = options_fault(o);
        if (!fault.empty() && !vaskel::plain_geometry_fault(g.k, g.m, g.w, g.packetsize, g.direction))
            return vaskel::told(call, VASKEL_ERR_PARAMETER, fault.c_str());
        const int status = make_plan(plan, make);
        // The options go on the caller's handle, not into the plan that make supplied, so handles
        // with different options don't disturb each other. verbose is kept because the scope above
        // ends with this call and each later run opens its own.
        if (status == VASKEL_OK) {
            (*plan)->code = o.generated_code == 0   ? CodeChoice::never
                            : o.generated_code == 1 ? CodeChoice::where_possible
                                                    : CodeChoice::by_default;
            (*plan)->verbose = o.verbose;
        }
        return told(call, status, g);
    });
}

// The CPU engine's checks are the call's: what it would run, a GPU runs. The
// GPU takes the call where chosen_gpu_engine says so.
int encode_on_chosen_engine(int k, int m, int w, const int *bitmatrix, char **data_ptrs, char **coding_ptrs,
                            int64_t size, int packetsize)
{
    PlanPtr plan;
    if (int status = cached_encode_plan(&plan, k, m, w, bitmatrix, packetsize)) return status;
    // Must come before the engine is chosen: the GPU branch relies on this check of the pointers
    // and size, and returns the same statuses as the CPU engine for arguments it refuses.
    if (int status = check_run(*plan, data_ptrs, coding_ptrs, size)) return status;
    const auto engine =
        vaskel::chosen_gpu_engine(vaskel::on_gpu(), vaskel::Direction::encode, {k, m, w, packetsize, size}, 0);
    // An empty result means no GPU engine was chosen, and the plan already made is run on the CPU.
    // The GPU branch uses the plan for its checks alone and works from the bitmatrix.
    if (!engine) return run_plan(*plan, data_ptrs, coding_ptrs, size);
    // A failed host allocation on the GPU path becomes a status here, so the caller gets the
    // library's own error code for it.
    try {
        return vaskel::staged_gpu_encode(*engine, k, m, w, bitmatrix, data_ptrs, coding_ptrs, size, packetsize, 0);
    } catch (const std::bad_alloc &) {
        return VASKEL_ERR_MEMORY;
    }
}

// Follows the same order as encode_on_chosen_engine: plan, check, choose, run. The differences are
// the erasures and the count of lost devices, which takes part in the choice.
int decode_on_chosen_engine(int k, int m, int w, const int *bitmatrix, const int *erasures, char **data_ptrs,
                            char **coding_ptrs, int64_t size, int packetsize)
{
    PlanPtr plan;
    if (int status = cached_decode_plan(&plan, k, m, w, bitmatrix, erasures, packetsize)) return status;
    if (int status = check_run(*plan, data_ptrs, coding_ptrs, size)) return status;
    // Counted from the plan's outputs and not from the erasures array, so the choice rests on what
    // the plan will really write.
    const int64_t lost = int64_t(plan->output_devices.size());
    const auto engine =
        vaskel::chosen_gpu_engine(vaskel::on_gpu(), vaskel::Direction::decode, {k, m, w, packetsize, size}, lost);
    if (!engine) return run_plan(*plan, data_ptrs, coding_ptrs, size);
    try {
        return vaskel::split_gpu_decode(*engine, k, m, w, bitmatrix, erasures, data_ptrs, coding_ptrs, size, packetsize,
                                        0);
    } catch (const std::bad_alloc &) {
        return VASKEL_ERR_MEMORY;
    }
}

}  // namespace

extern "C" {

// Returns string literals, which the caller must not free. A status outside the list still gets a
// text, so the result is never null.
const char *vaskel_strerror(int status)
{
    switch (status) {
    case VASKEL_OK: return "success";
    case VASKEL_ERR_PARAMETER: return "k, m, w, packetsize or the thread count is out of range";
    case VASKEL_ERR_NULL: return "a pointer that must be given is NULL";
    case VASKEL_ERR_SIZE: return "the size is negative or not a whole number of stripes (w * packetsize bytes)";
    case VASKEL_ERR_ERASURES: return "an erased id lies outside the devices, or more than m devices are lost";
    case VASKEL_ERR_SINGULAR: return "the surviving devices do not determine the lost ones";
    case VASKEL_ERR_MEMORY: return "host memory ran short";
    case VASKEL_ERR_FIELD: return "k + m exceeds the 2^w points of GF(2^w)";
    case VASKEL_ERR_DEVICE: return "the GPU runtime failed";
    default: return "unknown status";
    }
}

int vaskel_cpu_encode(int k, int m, int w, const int *bitmatrix, char **data_ptrs, char **coding_ptrs,
                      int64_t size, int packetsize)
{
    // Taken outside the lambda on purpose: inside it, __func__ would name the lambda's operator()
    // and not the API call.
    const char *call = __func__;
    return vaskel::guarded(call, [&] {
        PlanPtr plan;
        int status = cached_encode_plan(&plan, k, m, w, bitmatrix, packetsize);
        // The plan is dereferenced only after success; on failure the first status is kept and
        // told. This call never consults the engine choice, so it stays on the CPU.
        if (status == VASKEL_OK) status = run_plan(*plan, data_ptrs, coding_ptrs, size);
        return told(call, status, {k, m, w, packetsize});
    });
}

int vaskel_cpu_decode(int k, int m, int w, const int *bitmatrix, const int *erasures, char **data_ptrs,
                      char **coding_ptrs, int64_t size, int packetsize)
{
    const char *call = __func__;
    return vaskel::guarded(call, [&] {
        PlanPtr plan;
        int status = cached_decode_plan(&plan, k, m, w, bitmatrix, erasures, packetsize);
        if (status == VASKEL_OK) status = run_plan(*plan, data_ptrs, coding_ptrs, size);
        // Direction::decode makes told judge the geometry by the decode rules when it looks for
        // the parameter at fault.
        return told(call, status, {k, m, w, packetsize, vaskel::Direction::decode});
    });
}

int vaskel_encode(int k, int m, int w, const int *bitmatrix, char **data_ptrs, char **coding_ptrs, int64_t size,
                  int packetsize)
{
    const char *call = __func__;
    return vaskel::guarded(call, [&] {
        return told(call, encode_on_chosen_engine(k, m, w, bitmatrix, data_ptrs, coding_ptrs, size, packetsize),
                    {k, m, w, packetsize});
    });
}

int vaskel_decode(int k, int m, int w, const int *bitmatrix, const int *erasures, char **data_ptrs,
                  char **coding_ptrs, int64_t size, int packetsize)
{
    const char *call = __func__;
    return vaskel::guarded(call, [&] {
        return told(call,
                    decode_on_chosen_engine(k, m, w, bitmatrix, erasures, data_ptrs, coding_ptrs, size, packetsize),
                    {k, m, w, packetsize, vaskel::Direction::decode});
    });
}

// On success the caller owns the new handle and gives it back with vaskel_plan_free. The lambda
// only says which plan to fetch; make_plan does the allocation and clean-up.
int vaskel_plan_encode(vaskel_plan **plan, int k, int m, int w, const int *bitmatrix, int packetsize)
{
    const char *call = __func__;
    return vaskel::guarded(call, [&] {
        return told(call, make_plan(plan, [&](PlanPtr *made) {
                        return cached_encode_plan(made, k, m, w, bitmatrix, packetsize);
                    }),
                    {k, m, w, packetsize});
    });
}

int vaskel_plan_decode(vaskel_plan **plan, int k, int m, int w, const int *bitmatrix, const int *erasures,
                       int packetsize)
{
    const char *call = __func__;
    return vaskel::guarded(call, [&] {
        return told(call, make_plan(plan, [&](PlanPtr *made) {
                        return cached_decode_plan(made, k, m, w, bitmatrix, erasures, packetsize);
                    }),
                    {k, m, w, packetsize, vaskel::Direction::decode});
    });
}

// Call this before setting single fields, so that the ones left alone mean "default" and do not
// hold stray values, which options_fault would refuse. options_or_default uses it too.
void vaskel_plan_options_init(vaskel_plan_options *options)
{
    if (options == nullptr) return;
    options->generated_code = VASKEL_PLAN_DEFAULT;
    options->verbose = VASKEL_PLAN_DEFAULT;
}

int vaskel_plan_encode_with(vaskel_plan **plan, int k, int m, int w, const int *bitmatrix, int packetsize,
                            const vaskel_plan_options *options)
{
    return make_plan_with(__func__, plan, options_or_default(options), {k, m, w, packetsize}, [&](PlanPtr *made) {
        return cached_encode_plan(made, k, m, w, bitmatrix, packetsize);
    });
}

int vaskel_plan_decode_with(vaskel_plan **plan, int k, int m, int w, const int *bitmatrix, const int *erasures,
                            int packetsize, const vaskel_plan_options *options)
{
    return make_plan_with(__func__, plan, options_or_default(options),
                          {k, m, w, packetsize, vaskel::Direction::decode}, [&](PlanPtr *made) {
                              return cached_decode_plan(made, k, m, w, bitmatrix, erasures, packetsize);
                          });
}

int vaskel_plan_run(const vaskel_plan *plan, char **data_ptrs, char **coding_ptrs, int64_t size)
{
    // Has to precede the scope, which reads plan->verbose; a null plan is therefore reported under
    // the verbosity already in force.
    if (plan == nullptr) return told(__func__, VASKEL_ERR_NULL);
    vaskel::VerboseScope scope(plan->verbose);
    // The test is >= 0 because 0 is a valid data device: an update plan for device 0 must be
    // turned away here too.
    if (plan->update_of >= 0) return told_kind(__func__, false);
    const char *call = __func__;
    return vaskel::guarded(call, [&] {
        return told(call, run_plan(*plan->plan, data_ptrs, coding_ptrs, size, 0, plan->code));
    });
}

int vaskel_plan_run_threads(const vaskel_plan *plan, char **data_ptrs, char **coding_ptrs, int64_t size, int threads)
{
    if (plan == nullptr) return told(__func__, VASKEL_ERR_NULL);
    vaskel::VerboseScope scope(plan->verbose);
    if (plan->update_of >= 0) return told_kind(__func__, false);
    const char *call = __func__;
    return vaskel::guarded(call, [&] {
        // The empty geometry together with threads lets told name a bad count: threads = -2 gives
        // "the thread count (-2) must be 0 or more".
        return told(call, run_plan(*plan->plan, data_ptrs, coding_ptrs, size, threads, plan->code), {}, threads);
    });
}

int vaskel_plan_update(vaskel_plan **plan, int k, int m, int w, const int *bitmatrix, int device, int packetsize)
{
    const char *call = __func__;
    return vaskel::guarded(call, [&] {
        const int status = make_plan(plan, [&](PlanPtr *made) {
            return make_update_plan(made, k, m, w, bitmatrix, device, packetsize, true);
        });
        // This mark is what sends the handle to vaskel_plan_run_update and keeps it out of the
        // other run calls. It is set only on success, since *plan holds no new handle otherwise.
        if (status == VASKEL_OK) (*plan)->update_of = device;
        return told_update(call, status, k, m, w, packetsize, device);
    });
}

// Runs only handles marked by vaskel_plan_update. That call takes no options, so the handle's code
// and verbose are still at their defaults and are not passed on.
int vaskel_plan_run_update(const vaskel_plan *plan, const char *delta, char **coding_ptrs, int64_t size,
                           int64_t offset, int64_t length, int threads)
{
    if (plan == nullptr) return told(__func__, VASKEL_ERR_NULL);
    if (plan->update_of < 0) return told_kind(__func__, true);
    const char *call = __func__;
    return vaskel::guarded(call, [&] {
        return told(call, run_update(*plan->plan, delta, coding_ptrs, size, offset, length, threads), {}, threads);
    });
}

// The one-shot form: it makes the update plan, runs it and drops it when the lambda returns. For
// repeated updates of the same device, vaskel_plan_update keeps the plan.
int vaskel_update(int k, int m, int w, const int *bitmatrix, int device, const char *delta, char **coding_ptrs,
                  int64_t size, int64_t offset, int64_t length, int packetsize)
{
    const char *call = __func__;
    return vaskel::guarded(call, [&] {
        PlanPtr plan;
        int status = make_update_plan(&plan, k, m, w, bitmatrix, device, packetsize, true);
        if (status == VASKEL_OK) status = run_update(*plan, delta, coding_ptrs, size, offset, length);
        return told_update(call, status, k, m, w, packetsize, device);
    });
}

int vaskel_plan_describe(const vaskel_plan *plan, char **data_ptrs, char **coding_ptrs, int64_t size, char *text,
                         int64_t capacity)
{
    if (plan == nullptr || text == nullptr) return told(__func__, VASKEL_ERR_NULL);
    // At least one byte is needed, since the terminator is written even when no text fits.
    if (capacity <= 0) return told(__func__, VASKEL_ERR_SIZE);
    vaskel::VerboseScope scope(plan->verbose);
    const char *call = __func__;
    return vaskel::guarded(call, [&] {
        std::string described;
        int status = describe_plan(*plan->plan, plan->update_of, plan->code, data_ptrs, coding_ptrs, size, &described);
        if (status != VASKEL_OK) return told(call, status);
        // One byte is held back for the terminator, and the INT32_MAX cap keeps the conversion to
        // size_t exact where that is 32 bits wide. With 100 characters and capacity 64, fits is 63
        // and the terminator lands at text[63].
        const size_t fits = std::min(described.size(), size_t(std::min<int64_t>(capacity - 1, INT32_MAX)));
        std::memcpy(text, described.data(), fits);
        text[fits] = '\0';
        // A text that is too long still leaves its terminated beginning in the buffer, along with
        // the error. 63 characters in a buffer of 64 is a full success.
        return fits < described.size() ? vaskel::told(call, VASKEL_ERR_SIZE, "the text does not fit in its buffer") : VASKEL_OK;
    });
}

int vaskel_plan_dump_code(const vaskel_plan *plan, const char *directory)
{
    if (plan == nullptr || directory == nullptr) return told(__func__, VASKEL_ERR_NULL);
    vaskel::VerboseScope scope(plan->verbose);
    const char *call = __func__;
    return vaskel::guarded(call, [&] {
        // A handle whose options rule out generated code counts as having none, even if the plan
        // holds some. The acquire load makes whatever was written before a release store of the
        // pointer visible to dump_code.
        const GeneratedCode *code =
                code_may_run(plan->code) ? plan->plan->code.load(std::memory_order_acquire) : nullptr;
        if (code == nullptr)
            return vaskel::told(call, VASKEL_ERR_PARAMETER, "the plan has no generated code (vaskel_plan_describe says why)");
        const std::string fault = dump_code(*plan->plan, *code, directory);
        // dump_code answers with text: empty for success, otherwise the reason, which is passed on
        // under the parameter status.
        return fault.empty() ? VASKEL_OK : vaskel::told(call, VASKEL_ERR_PARAMETER, fault.c_str());
    });
}

// A null plan is fine, as delete ignores it. No other call may still be using the handle, and it
// must not be freed twice.
void vaskel_plan_free(vaskel_plan *plan) { delete plan; }

int vaskel_set_threads(int threads)
{
    const char *call = __func__;
    return vaskel::guarded(call, [&] { return told(call, set_threads(threads), {}, threads); });
}

int vaskel_set_plan_cache_bytes(int64_t bytes)
{
    if (bytes < 0) {
        const std::string why = "the plan cache's budget (" + std::to_string(bytes) + ") must be 0 or more";
        return vaskel::told(__func__, VASKEL_ERR_PARAMETER, why.c_str());
    }
    // Where size_t has 32 bits, a larger budget is held at SIZE_MAX and not wrapped: 5 GiB would
    // otherwise turn into 1 GiB.
    set_plan_cache_budget(uint64_t(bytes) > SIZE_MAX ? SIZE_MAX : size_t(bytes));
    return VASKEL_OK;
}

const char *vaskel_device_name(void) { return vaskel::device().name(); }

const char *vaskel_version(void) { return kVersion; }

int vaskel_alloc(void **ptr, int64_t size)
{
    if (ptr == nullptr) return told(__func__, VASKEL_ERR_NULL);
    // The upper bound leaves room to round the size up to the alignment without wrapping. These
    // two early returns leave *ptr untouched; later failures leave it null.
    if (size < 0 || uint64_t(size) > SIZE_MAX - kAlignment) return told(__func__, VASKEL_ERR_SIZE);
    *ptr = nullptr;
    // An empty request succeeds with a null pointer, which vaskel_free accepts, so callers need no
    // special case.
    if (size == 0) return VASKEL_OK;
    // No object may span more than PTRDIFF_MAX bytes, so no allocator can
    // give such a block; asking would end a sanitized process instead.
    if (uint64_t(size) > uint64_t(PTRDIFF_MAX) - kAlignment) return told(__func__, VASKEL_ERR_MEMORY);
    // Coding streams through it: on huge pages from 2 MiB up.
    void *block = vaskel::allocate_coding_block(size, kAlignment);
    if (block == nullptr) return told(__func__, VASKEL_ERR_MEMORY);
    *ptr = block;
    return VASKEL_OK;
}

// Pairs with vaskel_alloc, so allocate_coding_block must go on returning memory that std::free can
// release.
void vaskel_free(void *ptr) { std::free(ptr); }

}  // extern "C"
