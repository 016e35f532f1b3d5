#include "plan.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <thread>

#include <sched.h>

#include "decode_plan.h"
#include "engine_limits.h"
#include "device/cpu/worker_pool.h"
#include "kernels.h"
#include "vaskel.h"

namespace vaskel {
namespace cpu_engine {

namespace {

// The bitmatrix as 0/1 bytes: Jerasure counts any non-zero entry as set.
std::vector<uint8_t> bits_of(const int *matrix, size_t entries)
{
    std::vector<uint8_t> bits(entries);
    for (size_t e = 0; e < entries; ++e) bits[e] = matrix[e] != 0;
    return bits;
}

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

void finish(Plan &plan, const std::vector<uint8_t> &matrix)
{
    const int sources = plan.k * plan.w;
    const int outputs = int(plan.output_devices.size()) * plan.w;
    plan.program = make_program(matrix, outputs, sources, true);
    plan.plain_xors = plain_xors(matrix, outputs, sources);
    plan.window = window_for(plan.program, plan.packetsize);
}

}  // namespace

int check_geometry(int k, int m, int w, int packetsize)
{
    if (k <= 0 || m <= 0 || w < 1 || w > 32 || packetsize <= 0 || packetsize % 8 != 0) return VASKEL_ERR_PARAMETER;
    if (int64_t(k) + m > INT32_MAX) return VASKEL_ERR_PARAMETER;
    const int64_t kw = int64_t(k) * w, mw = int64_t(m) * w;
    if (mw * kw * int64_t(sizeof(int)) >= kByteLimit) return VASKEL_ERR_PARAMETER;
    return VASKEL_OK;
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
    // The survivors' matrix and its inverse are kw by kw.
    if (kw * kw * int64_t(sizeof(int)) >= kByteLimit) return VASKEL_ERR_PARAMETER;
    // The erasure list first, so that a bad one is told from a singular system.
    std::vector<char> lost(size_t(k) + m, 0);
    int lost_count = 0;
    for (const int *id = erasures; *id != -1; ++id) {
        if (*id < 0 || *id >= k + m) return VASKEL_ERR_ERASURES;
        if (!lost[size_t(*id)]) ++lost_count;
        lost[size_t(*id)] = 1;
    }
    if (lost_count > m) return VASKEL_ERR_ERASURES;

    try {
        auto plan = new_plan(k, m, w, packetsize);
        plan->decoding = true;

        DecodePlan rows;
        std::vector<int> list;
        for (int id = 0; id < k + m; ++id)
            if (lost[size_t(id)]) list.push_back(id);
        list.push_back(-1);
        if (!plan_decode(rows, k, m, w, bitmatrix, list.data())) return VASKEL_ERR_SINGULAR;

        // Rows over the sources: the first k survivors when a data device is
        // lost (the survivors Jerasure decodes from), else the data devices.
        const size_t sources = size_t(kw);
        std::vector<int> position(size_t(k), -1);  // source of each surviving data device
        for (int j = 0; j < k; ++j) {
            const int id = rows.erased_data ? rows.src_ids[j] : j;
            plan->source_devices.push_back(id);
            if (id < k) position[size_t(id)] = j;
        }
        for (int id = 0; id < k + m; ++id)
            if (lost[size_t(id)]) plan->output_devices.push_back(id);

        std::vector<uint8_t> matrix(plan->output_devices.size() * w * sources, 0);
        size_t out_row = 0;
        for (int id : plan->output_devices) {
            for (int x = 0; x < w; ++x, ++out_row) {
                uint8_t *row = &matrix[out_row * sources];
                const int *rebuild = rows.rebuild_row(id, x);
                if (id < k) {
                    for (size_t c = 0; c < sources; ++c) row[c] = rebuild[c] != 0;
                    continue;
                }
                // A lost coding device: its bitmatrix row over the data, each
                // lost data device replaced by the rows that rebuild it.
                for (int j = 0; j < k; ++j) {
                    for (int y = 0; y < w; ++y) {
                        if (!rebuild[size_t(j) * w + y]) continue;
                        if (position[size_t(j)] >= 0) {
                            row[size_t(position[size_t(j)]) * w + y] ^= 1;
                        } else {
                            const int *data_row = rows.rebuild_row(j, y);
                            for (size_t c = 0; c < sources; ++c) row[c] ^= data_row[c] != 0;
                        }
                    }
                }
            }
        }
        finish(*plan, matrix);
        *out = std::move(plan);
        return VASKEL_OK;
    } catch (const std::bad_alloc &) {
        return VASKEL_ERR_MEMORY;
    }
}

// ---- The cache of recent plans ------------------------------------------

namespace {

struct CacheKey {
    bool decoding;
    int k, m, w, packetsize;
    std::vector<uint8_t> bits;
    std::vector<char> lost;
    uint64_t hash;

    bool operator==(const CacheKey &o) const
    {
        return hash == o.hash && decoding == o.decoding && k == o.k && m == o.m && w == o.w &&
               packetsize == o.packetsize && lost == o.lost && bits == o.bits;
    }
};

uint64_t fnv(uint64_t h, const void *p, size_t n)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

// The erasure list as k + m flags, or empty when it is not one a plan takes
// (the planning call then gives the status).
std::vector<char> lost_flags(int k, int m, const int *erasures)
{
    std::vector<char> lost(size_t(k) + m, 0);
    for (const int *id = erasures; *id != -1; ++id) {
        if (*id < 0 || *id >= k + m) return {};
        lost[size_t(*id)] = 1;
    }
    return lost;
}

class PlanCache {
public:
    static constexpr size_t kPlans = 64;

    PlanPtr find(const CacheKey &key)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == key) {
                entries_.splice(entries_.begin(), entries_, it);
                return it->second;
            }
        }
        return nullptr;
    }

    void add(CacheKey key, PlanPtr plan)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.emplace_front(std::move(key), std::move(plan));
        if (entries_.size() > kPlans) entries_.pop_back();
    }

private:
    std::mutex mutex_;
    std::list<std::pair<CacheKey, PlanPtr>> entries_;
};

PlanCache &cache()
{
    // Never destroyed: plans may still be in use by threads at exit.
    static PlanCache *c = new PlanCache();
    return *c;
}

template <class Make>
int through_cache(PlanPtr *out, CacheKey key, Make make)
{
    key.hash = fnv(fnv(fnv(14695981039346656037ull, &key.k, sizeof key.k * 4), key.bits.data(), key.bits.size()),
                   key.lost.data(), key.lost.size()) ^
               uint64_t(key.decoding);
    if (PlanPtr hit = cache().find(key)) {
        *out = std::move(hit);
        return VASKEL_OK;
    }
    PlanPtr plan;
    int status = make(&plan);
    if (status != VASKEL_OK) return status;
    cache().add(std::move(key), plan);
    *out = std::move(plan);
    return VASKEL_OK;
}

}  // namespace

int cached_encode_plan(PlanPtr *out, int k, int m, int w, const int *bitmatrix, int packetsize)
{
    if (int status = check_geometry(k, m, w, packetsize)) return status;
    if (out == nullptr || bitmatrix == nullptr) return VASKEL_ERR_NULL;
    try {
        CacheKey key{false, k, m, w, packetsize, bits_of(bitmatrix, size_t(m) * w * k * w), {}, 0};
        return through_cache(out, std::move(key), [&](PlanPtr *p) {
            return make_encode_plan(p, k, m, w, bitmatrix, packetsize);
        });
    } catch (const std::bad_alloc &) {
        return VASKEL_ERR_MEMORY;
    }
}

int cached_decode_plan(PlanPtr *out, int k, int m, int w, const int *bitmatrix, const int *erasures,
                       int packetsize)
{
    if (int status = check_geometry(k, m, w, packetsize)) return status;
    if (out == nullptr || bitmatrix == nullptr || erasures == nullptr) return VASKEL_ERR_NULL;
    try {
        std::vector<char> lost = lost_flags(k, m, erasures);
        if (lost.empty()) return VASKEL_ERR_ERASURES;
        CacheKey key{true, k, m, w, packetsize, bits_of(bitmatrix, size_t(m) * w * k * w), std::move(lost), 0};
        return through_cache(out, std::move(key), [&](PlanPtr *p) {
            return make_decode_plan(p, k, m, w, bitmatrix, erasures, packetsize);
        });
    } catch (const std::bad_alloc &) {
        return VASKEL_ERR_MEMORY;
    }
}

// ---- Running a plan --------------------------------------------------------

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
    const size_t pool = std::min(cpu::WorkerPool::instance().workers() + 1, allowed_cores());
    return set == 0 ? pool : std::min(pool, size_t(set));
}

// What one range of stripes needs beside the plan: row pointers, and a
// scratch block for the temporaries (one window each). Made before any byte
// is written, so that a run short of memory writes nothing.
struct Workspace {
    std::vector<char *> rows;
    std::vector<char> scratch;

    // Batched runs lay the temporaries out as the devices are, w packets to a
    // stripe, kBatchStripes stripes to a group: every row then steps by a
    // stripe from one stripe to the next.
    Workspace(const Plan &plan, bool batched) : rows(size_t(plan.program.rows()))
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
    RunOps run_ops;
    RunBatch run_batch;  // when batched
    bool batched;
    size_t streamed_from;  // first row whose stores may go around the caches
    std::vector<char *> bases;  // row r of stripe 0, for the sources and outputs
    int64_t stripes;
    std::vector<Workspace> spaces;  // one per item
};

// Stripes [first, last) of a run, on the calling thread.
void run_stripes(const Run &run, Workspace &space, int64_t first, int64_t last)
{
    const Plan &plan = *run.plan;
    const Program &program = plan.program;
    const size_t window = plan.window;
    const int64_t stripe = plan.stripe();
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
    const int64_t items = int64_t(run.spaces.size());
    for (size_t item = begin; item < end; ++item) {
        const int64_t first = run.stripes * int64_t(item) / items;
        const int64_t last = run.stripes * int64_t(item + 1) / items;
        run_stripes(run, run.spaces[item], first, last);
    }
}

}  // namespace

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

int run_plan(const Plan &plan, char **data_ptrs, char **coding_ptrs, int64_t size, int threads)
{
    if (threads < 0) return VASKEL_ERR_PARAMETER;
    if (int status = check_run(plan, data_ptrs, coding_ptrs, size)) return status;
    if (size == 0 || plan.output_devices.empty()) return VASKEL_OK;

    try {
        Run run;
        run.plan = &plan;
        const Isa isa = chosen_isa();
        run.run_ops = kernel(isa);
        run.run_batch = batch_kernel(isa);
        // Packets below 256 bytes are too short to amortise an op (reading its
        // operand list) on their own.
        run.batched = plan.window == size_t(plan.packetsize) && plan.packetsize < 256;
        auto device = [&](int id) { return id < plan.k ? data_ptrs[id] : coding_ptrs[id - plan.k]; };
        for (int id : plan.source_devices)
            for (int x = 0; x < plan.w; ++x) run.bases.push_back(device(id) + size_t(x) * plan.packetsize);
        for (int id : plan.output_devices)
            for (int x = 0; x < plan.w; ++x) run.bases.push_back(device(id) + size_t(x) * plan.packetsize);
        run.stripes = size / plan.stripe();
        // Outputs bigger than the caches would only push the sources out of
        // them: from 8 MiB of outputs on they are stored around the caches.
        const int64_t output_bytes = size * int64_t(plan.output_devices.size());
        const bool stream = output_bytes >= (int64_t(8) << 20);
        run.streamed_from = size_t(stream ? plan.program.sources + plan.program.temps : plan.program.rows());

        // Threads only for runs big enough to repay waking them: 1 MiB of
        // sources a thread at least.
        const int64_t source_bytes = size * plan.k;
        const int64_t by_size = std::max<int64_t>(1, source_bytes / (int64_t(1) << 20));
        const int64_t most = std::min(by_size, run.stripes);
        const size_t items = most <= 1 ? 1 : size_t(std::min<int64_t>(int64_t(run_threads(threads)), most));
        run.spaces.reserve(items);
        for (size_t i = 0; i < items; ++i) run.spaces.emplace_back(plan, run.batched);
        if (items == 1)
            run_items(&run, 0, 1);
        else
            cpu::WorkerPool::instance().run(items, run_items, &run);
        return VASKEL_OK;
    } catch (const std::bad_alloc &) {
        return VASKEL_ERR_MEMORY;
    }
}

}  // namespace cpu_engine
}  // namespace vaskel
