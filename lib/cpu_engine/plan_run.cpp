// Running a plan: its stripes split over the worker pool, each range on the
// vector path the machine runs.
#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

#include <sched.h>

#include "workers/worker_pool.h"
#include "plan.h"
#include "vaskel.h"
#include "vector_paths.h"

namespace vaskel {
namespace cpu_engine {

namespace {

std::atomic<int> thread_setting{0};

// The cores this process may run on (taskset, cgroups), read once.
size_t allowed_cores()
{
    static const size_t cores = [] {
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return size_t(std::max(1, CPU_COUNT(&allowed)));
        return size_t(std::max(1u, std::thread::hardware_concurrency()));
    }();
    return cores;
}

// Threads a run may use, the calling one included: the call's own count,
// else the process-wide setting; never more than the cores, which would only
// take turns on them. One thread leaves the pool alone (not even started), so
// a host that codes on threads of its own gets no threads of ours.
size_t run_threads(int requested)
{
    const int set = requested > 0 ? requested : thread_setting.load(std::memory_order_relaxed);
    if (set == 1) return 1;
    const size_t pool = std::min(WorkerPool::instance().workers() + 1, allowed_cores());
    return set == 0 ? pool : std::min(pool, size_t(set));
}

// What one range of stripes needs beside the plan: row pointers, and a
// scratch block for the temporaries (one window each). Made before any byte
// is written, so that a run short of memory writes nothing.
struct Workspace {
    std::vector<char *> rows;
    std::vector<char> scratch;
    std::vector<char *> devices;  // generated code's

    // Batched runs lay the temporaries out as the devices are, w packets to a
    // stripe, kBatchStripes stripes to a group: every row then steps by a
    // stripe from one stripe to the next.
    Workspace(const Plan &plan, bool batched)
        : rows(size_t(plan.program.rows())), devices(plan.source_devices.size() + plan.output_devices.size())
    {
        const Program &program = plan.program;
        const size_t w = size_t(plan.w), window = plan.window;
        const size_t stripe = size_t(plan.stripe());
        const size_t groups = (size_t(program.temps) + w - 1) / w;
        scratch.resize((batched ? groups * kBatchStripes * stripe : size_t(program.temps) * window) + 64);
        char *temps = scratch.data() + ((64 - reinterpret_cast<uintptr_t>(scratch.data()) % 64) % 64);
        for (size_t t = 0; t < size_t(program.temps); ++t)
            rows[size_t(program.sources) + t] =
                batched ? temps + (t / w) * kBatchStripes * stripe + (t % w) * window : temps + t * window;
    }
};

struct Run {
    const Plan *plan;
    const GeneratedCode *code;  // else the interpreter
    GeneratedCode::Form form;   // the form of the code that suits the devices
    std::vector<char *> devices;  // the sources, then the outputs, at stripe 0
    RunOps run_ops;
    RunBatch run_batch;  // when batched
    bool batched;
    size_t streamed_from;  // first row whose stores may go around the caches
    std::vector<char *> bases;  // row r of stripe 0, for the sources and outputs
    int64_t first, last;  // the stripes of the run's part now coded
    std::vector<Workspace> spaces;  // one per item
};

// Stripes [first, last) of a run, on the calling thread.
void run_stripes(const Run &run, Workspace &space, int64_t first, int64_t last)
{
    const Plan &plan = *run.plan;
    const Program &program = plan.program;
    const size_t window = plan.window;
    const int64_t stripe = plan.stripe();
    if (run.code != nullptr) {
        if (last <= first) return;
        std::vector<char *> &devices = space.devices;
        for (size_t d = 0; d < devices.size(); ++d) devices[d] = run.devices[d] + first * stripe;
        run.code->run(devices.data(), last - first, run.form);
        return;
    }
    char **rows = space.rows.data();
    const size_t outputs_first = size_t(program.sources + program.temps);

    auto point = [&](int64_t s, size_t o) {
        const int64_t offset = s * stripe + int64_t(o);
        for (int r = 0; r < program.sources; ++r) rows[r] = run.bases[size_t(r)] + offset;
        for (int r = 0; r < program.outputs; ++r)
            rows[outputs_first + size_t(r)] = run.bases[size_t(program.sources + r)] + offset;
    };
    int64_t s = first;
    if (run.batched) {
        for (; s + kBatchStripes <= last; s += kBatchStripes) {
            point(s, 0);
            run.run_batch(program.ops.data(), program.ops.size(), program.operands.data(), rows, window,
                          size_t(stripe));
        }
    }
    for (; s < last; ++s) {
        for (size_t o = 0; o < size_t(plan.packetsize); o += window) {
            const size_t len = std::min(window, size_t(plan.packetsize) - o);
            point(s, o);
            run.run_ops(program.ops.data(), program.ops.size(), program.operands.data(), rows, len,
                        run.streamed_from);
        }
    }
}

void run_items(void *context, size_t begin, size_t end)
{
    Run &run = *static_cast<Run *>(context);
    const int64_t items = int64_t(run.spaces.size()), stripes = run.last - run.first;
    for (size_t item = begin; item < end; ++item) {
        const int64_t first = run.first + stripes * int64_t(item) / items;
        const int64_t last = run.first + stripes * int64_t(item + 1) / items;
        run_stripes(run, run.spaces[item], first, last);
    }
}

// Outputs bigger than the caches would only push the sources out of them:
// from 8 MiB of outputs on they are stored around the caches.
bool streams_outputs(const Plan &plan, int64_t size)
{
    return size * int64_t(plan.output_devices.size()) >= (int64_t(8) << 20);
}

// The form of `code` a run over these devices (the sources, then the
// outputs) takes; Form::interpreter where the interpreter serves it better.
GeneratedCode::Form form_of(const Plan &plan, const GeneratedCode &code, char *const *devices, int64_t size)
{
    // The interpreter beats the code on some devices only while the run
    // stays in the caches: beyond 16 MiB of devices its reloads go to memory
    // (bench rows cpu_decode_one_data at packetsize 2048, paged layout,
    // 128 KiB against 4 MiB per device).
    const size_t count = plan.source_devices.size() + plan.output_devices.size();
    const bool cached = size * int64_t(count) < (int64_t(16) << 20);
    return code.form_for(devices, plan.source_devices.size(), count, streams_outputs(plan, size),
                         cached && !generated_code_forced());
}

std::vector<char *> run_devices(const Plan &plan, char **data_ptrs, char **coding_ptrs)
{
    std::vector<char *> devices;
    auto device = [&](int id) { return id < plan.k ? data_ptrs[id] : coding_ptrs[id - plan.k]; };
    for (int id : plan.source_devices) devices.push_back(device(id));
    for (int id : plan.output_devices) devices.push_back(device(id));
    return devices;
}

}  // namespace

GeneratedCode::Form form_of_run(const Plan &plan, char **data_ptrs, char **coding_ptrs, int64_t size)
{
    const GeneratedCode *code = plan.code.load(std::memory_order_acquire);
    if (code == nullptr || tiers() == Tiers::interpreter_only) return GeneratedCode::Form::interpreter;
    return form_of(plan, *code, run_devices(plan, data_ptrs, coding_ptrs).data(), size);
}

int set_threads(int threads)
{
    if (threads < 0) return VASKEL_ERR_PARAMETER;
    thread_setting.store(threads, std::memory_order_relaxed);
    return VASKEL_OK;
}

int check_run(const Plan &plan, char **data_ptrs, char **coding_ptrs, int64_t size)
{
    if (data_ptrs == nullptr || coding_ptrs == nullptr) return VASKEL_ERR_NULL;
    for (int j = 0; j < plan.k; ++j)
        if (data_ptrs[j] == nullptr) return VASKEL_ERR_NULL;
    for (int i = 0; i < plan.m; ++i)
        if (coding_ptrs[i] == nullptr) return VASKEL_ERR_NULL;
    if (size < 0 || size % plan.stripe() != 0) return VASKEL_ERR_SIZE;
    return VASKEL_OK;
}

int run_plan(const Plan &plan, char **data_ptrs, char **coding_ptrs, int64_t size, int threads, CodeChoice choice)
{
    if (threads < 0) return VASKEL_ERR_PARAMETER;
    if (int status = check_run(plan, data_ptrs, coding_ptrs, size)) return status;
    if (size == 0 || plan.output_devices.empty()) return VASKEL_OK;

    try {
        Run run;
        run.plan = &plan;
        const Isa isa = chosen_isa();
        run.run_ops = interpreter(isa);
        run.run_batch = batch_interpreter(isa);
        // Packets below 256 bytes are too short to amortise an op (reading its
        // operand list) on their own.
        run.batched = plan.window == size_t(plan.packetsize) && plan.packetsize < 256;
        auto device = [&](int id) { return id < plan.k ? data_ptrs[id] : coding_ptrs[id - plan.k]; };
        for (int id : plan.source_devices)
            for (int x = 0; x < plan.w; ++x) run.bases.push_back(device(id) + size_t(x) * plan.packetsize);
        for (int id : plan.output_devices)
            for (int x = 0; x < plan.w; ++x) run.bases.push_back(device(id) + size_t(x) * plan.packetsize);
        run.devices = run_devices(plan, data_ptrs, coding_ptrs);
        const int64_t stripes = size / plan.stripe();
        run.streamed_from = size_t(streams_outputs(plan, size) ? plan.program.sources + plan.program.temps
                                                                : plan.program.rows());

        // Threads only for runs big enough to repay waking them: 1 MiB of
        // sources a thread at least.
        const int64_t source_bytes = size * plan.k;
        const int64_t by_size = std::max<int64_t>(1, source_bytes / (int64_t(1) << 20));
        const int64_t most = std::min(by_size, stripes);
        const size_t items = most <= 1 ? 1 : size_t(std::min<int64_t>(int64_t(run_threads(threads)), most));
        run.spaces.reserve(items);
        for (size_t i = 0; i < items; ++i) run.spaces.emplace_back(plan, run.batched);
        auto code = [&](int64_t first, int64_t last) {
            run.first = first;
            run.last = last;
            if (items == 1)
                run_items(&run, 0, 1);
            else
                WorkerPool::instance().run(items, run_items, &run);
        };

        // The interpreter starts at once; the plan's code, where the tiers
        // give it one, takes the stripes after those.
        const int64_t interpreted = stripes_interpreted_first(plan, stripes, choice);
        if (interpreted > 0) {
            run.code = nullptr;
            code(0, interpreted);
        }
        if (interpreted < stripes) {
            run.code = code_after_interpreter(plan, choice);
            if (run.code != nullptr) {
                run.form = form_of(plan, *run.code, run.devices.data(), size);
                if (run.form == GeneratedCode::Form::interpreter) run.code = nullptr;
            }
            code(interpreted, stripes);
        }
        return VASKEL_OK;
    } catch (const std::bad_alloc &) {
        return VASKEL_ERR_MEMORY;
    }
}

}  // namespace cpu_engine
}  // namespace vaskel
