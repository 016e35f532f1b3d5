/*
 * Reports what a plan runs, as text or as files of raw machine code, without generating any code.
 * The text report checks the buffers it was given, prints the plan's program, finds the code or
 * the reason for its absence, and last asks which form a run would take. The file writer goes
 * through the same table of forms, so both paths get each form's bytes from body_of and its label
 * from form_name.
 */
#include "code_dump.h"

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vaskel.h"
#include "verbose.h"

namespace vaskel {
namespace cpu_engine {

namespace {

// The interpreter is left out because it has no slot among the code's three entries.
constexpr GeneratedCode::Form kForms[] = {GeneratedCode::Form::in_place, GeneratedCode::Form::streamed,
                                          GeneratedCode::Form::crowded};

// Formats into 256 bytes, so text past 255 characters is cut; pieces of open length, such as
// device lists, paths and reasons, are appended by the callers instead.
std::string printed(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char *format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

}  // namespace

// The labels become part of the dumped files' names, and interpreter falls to the default.
const char *form_name(GeneratedCode::Form form)
{
    switch (form) {
    case GeneratedCode::Form::in_place: return "in_place";
    case GeneratedCode::Form::streamed: return "streamed";
    case GeneratedCode::Form::crowded: return "crowded";
    default: return "interpreter";
    }
}

// Only entry points are stored, so a body ends at the nearest entry above its own, or at the end
// of the code. With entries at 0, 4096 and 9024 in 12000 bytes, streamed gets 4928 bytes and
// crowded 2976.
GeneratedCode::Body GeneratedCode::body_of(Form form) const
{
    // The interpreter test comes first, as its value 3 would index past the three entries.
    if (form == Form::interpreter || entries_[int(form)] == nullptr) return {};
    const auto *start = reinterpret_cast<const uint8_t *>(entries_[int(form)]);
    const uint8_t *end = static_cast<const uint8_t *>(memory_.start()) + code_bytes_;
    for (const Entry next : entries_) {
        const auto *at = reinterpret_cast<const uint8_t *>(next);
        if (next != nullptr && at > start && at < end) end = at;
    }
    return {start, size_t(end - start)};
}

std::string plan_name(const Plan &plan)
{
    std::string name = printed("%s-k%d-m%d-w%d-p%d", plan.decoding ? "decode" : "encode", plan.k, plan.m, plan.w,
                               plan.packetsize);
    if (plan.decoding) {
        name += "-lost";
        for (int d : plan.output_devices) name += "-" + std::to_string(d);
    }
    // FNV-1a: two matrices of one geometry get files of their own.
    uint32_t hash = 2166136261u;
    // The product wraps modulo 2^32, and the order of the matrix bytes counts, not just their
    // number of ones.
    for (uint8_t bit : plan.matrix) hash = (hash ^ bit) * 16777619u;
    return name + printed("-%08" PRIx32, hash);
}

int describe_plan(const Plan &plan, int update_of, CodeChoice choice, char **data_ptrs, char **coding_ptrs,
                  int64_t size, std::string *text)
{
    const bool buffers = data_ptrs != nullptr || coding_ptrs != nullptr;
    // A failed check returns before the text is cleared, so the caller's string keeps its old
    // content.
    if (buffers && update_of < 0)
        if (int status = check_run(plan, data_ptrs, coding_ptrs, size)) return status;
    std::string &t = *text;
    t.clear();
    if (update_of >= 0) {
        t += printed("kind: update of data device %d\n", update_of);
        t += printed("geometry: m %d w %d packetsize %d (sources: the delta and the %d coding devices)\n", plan.m,
                     plan.w, plan.packetsize, plan.m);
    } else {
        t += "kind: ";
        if (plan.decoding) {
            t += "decode of lost devices";
            for (int d : plan.output_devices) t += " " + std::to_string(d);
        } else {
            t += "encode";
        }
        t += printed("\ngeometry: k %d m %d w %d packetsize %d\n", plan.k, plan.m, plan.w, plan.packetsize);
    }
    const Program &p = plan.program;
    t += printed("program: %zu XORs (%zu without shared sums), %zu loads, %zu stores, %d temporaries a stripe\n",
                 p.xors(), plan.plain_xors, p.operands.size(), p.ops.size(), p.temps);
    t += printed("window: %zu bytes of each packet a pass of the interpreter\n", plan.window);

    std::string why_not;
    const GeneratedCode *code = plan.code.load(std::memory_order_acquire);
    // A choice that rules the code out hides it here even where the plan already has some.
    if (!code_may_run(choice, &why_not)) {
        code = nullptr;
    } else if (code == nullptr) {
        std::lock_guard<std::mutex> lock(plan.generating);
        // Loaded again under the lock, since another thread may have published the code after the
        // first load; generation_tried and why_no_code are read under it too.
        code = plan.code.load(std::memory_order_acquire);
        if (code == nullptr)
            why_not = plan.generation_tried ? plan.why_no_code
                      : plan.decoding
                              ? printed("not made yet: a decode plan gets it once the interpreter has coded %" PRId64
                                        " bytes of its sources (%" PRId64 " so far)",
                                        generation_threshold(), plan.interpreted.load())
                              : std::string("not made yet");
    }
    if (code == nullptr) {
        t += "code: none, the interpreter runs the plan: " + why_not + "\n";
    } else {
        t += printed("code: %s, %zu bytes:", code->wide() ? "AVX-512VL" : "AVX2", code->code_bytes());
        // Empty before the first form only, which gives for example "9000 bytes: in_place 3000,
        // streamed 6000".
        const char *comma = "";
        for (GeneratedCode::Form f : kForms) {
            const GeneratedCode::Body body = code->body_of(f);
            if (body.start == nullptr) continue;
            t += printed("%s %s %zu", comma, form_name(f), body.bytes);
            comma = ",";
        }
        // These counts come from the first window body of the in_place form; generate_code does
        // not keep those of the other forms.
        const GeneratedCode::Counts &c = code->counts_per_window();
        t += printed("\ncode a %d-byte window: %zu XORs, %zu loads, %zu stores, %zu spills\n", code->wide() ? 64 : 32,
                     c.xors, c.loads, c.stores, c.spills);
    }
    // Update plans stop short of this, as their buffers did not go through check_run above.
    if (buffers && update_of < 0) {
        const GeneratedCode::Form form =
                code == nullptr ? GeneratedCode::Form::interpreter : form_of_run(plan, data_ptrs, coding_ptrs, size);
        t += std::string("run on these buffers: ") + form_name(form);
        if (code != nullptr && form == GeneratedCode::Form::interpreter)
            t += " (faster than the code on devices crowded at one offset of their pages)";
        t += "\n";
    }
    return VASKEL_OK;
}

// Stops at the first form that fails; files of earlier forms stay in the directory.
std::string dump_code(const Plan &plan, const GeneratedCode &code, const std::string &directory)
{
    for (GeneratedCode::Form f : kForms) {
        const GeneratedCode::Body body = code.body_of(f);
        if (body.start == nullptr) continue;
        const std::string path = directory + "/" + plan_name(plan) + "." + form_name(f) + ".bin";
        // Replaces a file left by an earlier dump of the same name.
        std::FILE *file = std::fopen(path.c_str(), "wb");
        bool written = file != nullptr && std::fwrite(body.start, 1, body.bytes, file) == body.bytes;
        const int error = errno;
        // Bytes may still sit in stdio's buffer after fwrite, so a failing close also counts as
        // not written.
        if (file != nullptr && std::fclose(file) != 0) written = false;
        if (!written) return "cannot write " + path + ": " + std::strerror(error);
    }
    return {};
}

// A failure is only reported, never returned, so the caller goes on with the code regardless.
void dump_code_if_asked(const Plan &plan, const GeneratedCode &code)
{
    const char *directory = std::getenv("VASKEL_DUMP");
    if (directory == nullptr || *directory == '\0') return;
    const std::string fault = dump_code(plan, code, directory);
    if (!fault.empty()) say("CPU engine: the plan's code was not written (%s)", fault.c_str());
}

}  // namespace cpu_engine
}  // namespace vaskel
