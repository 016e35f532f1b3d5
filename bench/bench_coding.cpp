// Throughput of the library's encoders and decoders beside Jerasure's (the
// same bytes from the same Cauchy bitmatrix, one thread) and ISA-L's
// (Reed-Solomon over GF(2^8) with its own Cauchy matrix: a peer for speed,
// not the same bytes). Every figure counts the bytes of the k data devices
// per second of wall-clock time; every run checks the bytes it made after
// its timed loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <jerasure.h>
}
#include <isa-l/erasure_code.h>
#ifdef VASKEL_BENCH_KLAUSPOST
#include "libklauspost_peer.h"
#endif

#include "device_placement.h"
#include "engine_limits.h"
#include "erasure_list.h"
#include "support.h"
#include "vaskel.h"
#include "vaskel_cpu/vector_paths.h"
#include "vaskel_cpu/plan.h"

namespace {

using vaskel_test::cauchy_bitmatrix;

// Where each device starts in its pages: "staggered", device n at
// vaskel::device_stagger(n), n * 1088 bytes into its page (as the tools
// place their segments and slices of one buffer fall), or "paged", every
// device at the start of pages of its own (where the 14 streams of a k 10
// m 4 window share L1 sets, and every coder slows down).
enum class Layout { staggered, paged };

const char *layout_name(Layout l) { return l == Layout::staggered ? "staggered" : "paged"; }

struct Geometry {
    int k, m, w, packetsize;
    int size;  // bytes per device
    Layout layout = Layout::staggered;

    vaskel::ChunkGeometry chunks() const { return vaskel::chunk_geometry(w, packetsize, size); }
    // A decode loses as many devices as the code can bear, data devices
    // first: 1 + 1 of k 4 m 2, 2 + 2 of k 10 m 4.
    int lost_data() const { return std::min(k, (m + 1) / 2); }
    int lost_coding() const { return m / 2; }
    std::vector<int> erasures() const
    {
        std::vector<int> ids;
        for (int j = 0; j < lost_data(); ++j) ids.push_back(j);
        for (int i = 0; i < lost_coding(); ++i) ids.push_back(k + i);
        ids.push_back(-1);
        return ids;
    }
    int64_t data_bytes() const { return int64_t(k) * size; }
    bool operator==(const Geometry &o) const
    {
        return k == o.k && m == o.m && w == o.w && packetsize == o.packetsize && size == o.size && layout == o.layout;
    }
    std::string name() const
    {
        std::string s = "k:" + std::to_string(k) + "/m:" + std::to_string(m) + "/w:" + std::to_string(w) +
                        "/packetsize:" + std::to_string(packetsize);
        s += size % (1 << 20) == 0 ? "/MiB:" + std::to_string(size >> 20) : "/KiB:" + std::to_string(size >> 10);
        return s + "/" + layout_name(layout);
    }
};

// Page-locked memory, as the library's callers hand it to a GPU.
// `offset` bytes into its first page.
struct Pinned {
    char *base = nullptr, *bytes = nullptr;
    Pinned(size_t n, size_t offset)
    {
        if (mallocHost(reinterpret_cast<void **>(&base), unsigned(n + 4096), 0, false) != 0) {
            std::fprintf(stderr, "vaskel_bench: mallocHost of %zu bytes failed\n", n + 4096);
            std::exit(1);
        }
        const size_t page_offset = reinterpret_cast<uintptr_t>(base) % 4096;
        bytes = base + (offset + 4096 - page_offset) % 4096;
    }
    ~Pinned() { freeHost(base, 0); }
    Pinned(Pinned &&o) noexcept : base(o.base), bytes(o.bytes) { o.base = o.bytes = nullptr; }
    Pinned(const Pinned &) = delete;
    Pinned &operator=(const Pinned &) = delete;
};

using Devices = std::vector<Pinned>;

// Devices `first` on of the workload, laid out as `layout` says.
Devices make_devices(int count, int size, Layout layout, int first)
{
    Devices d;
    for (int i = 0; i < count; ++i)
        d.emplace_back(size_t(size), layout == Layout::staggered ? size_t(vaskel::device_stagger(first + i)) : 0);
    return d;
}

std::vector<char *> pointers(const Devices &devices)
{
    std::vector<char *> p;
    for (const Pinned &d : devices) p.push_back(d.bytes);
    return p;
}

std::vector<unsigned char *> byte_pointers(const std::vector<char *> &p)
{
    std::vector<unsigned char *> u;
    for (char *c : p) u.push_back(reinterpret_cast<unsigned char *>(c));
    return u;
}

// splitmix64: hundreds of MiB of random bytes in a fraction of a second.
void fill_random(char *bytes, size_t n, uint64_t seed)
{
    uint64_t x = seed;
    for (size_t i = 0; i < n; i += 8) {
        uint64_t z = (x += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        std::memcpy(bytes + i, &z, std::min<size_t>(8, n - i));
    }
}

// Written over every output before a timed loop, so that bytes left from an
// earlier run cannot pass for fresh ones.
constexpr int kPoison = 0xa5;

// ISA-L's decoding: invert the encode rows of the first k survivors; a lost
// data device takes its row of the inverse, a lost coding device its encode
// row times the inverse; then one ec_encode_data over the survivors.
bool isal_rebuild(int k, int m, const unsigned char *encode_matrix, const int *erasures, unsigned char **data,
                 unsigned char **coding, int len)
{
    std::vector<char> lost(size_t(k + m), 0);
    for (const int *e = erasures; *e >= 0; ++e) lost[*e] = 1;
    std::vector<unsigned char> rows(size_t(k) * k), inverse(size_t(k) * k), decode;
    std::vector<unsigned char *> sources, outputs;
    for (int id = 0; id < k + m && int(sources.size()) < k; ++id) {
        if (lost[id]) continue;
        std::memcpy(&rows[sources.size() * k], &encode_matrix[size_t(id) * k], size_t(k));
        sources.push_back(id < k ? data[id] : coding[id - k]);
    }
    if (int(sources.size()) < k || gf_invert_matrix(rows.data(), inverse.data(), k) != 0) return false;
    for (int id = 0; id < k + m; ++id) {
        if (!lost[id]) continue;
        if (id < k) {
            decode.insert(decode.end(), &inverse[size_t(id) * k], &inverse[size_t(id + 1) * k]);
        } else {
            for (int c = 0; c < k; ++c) {
                unsigned char e = 0;
                for (int j = 0; j < k; ++j) e ^= gf_mul(encode_matrix[size_t(id) * k + j], inverse[size_t(j) * k + c]);
                decode.push_back(e);
            }
        }
        outputs.push_back(id < k ? data[id] : coding[id - k]);
    }
    if (outputs.empty()) return true;
    std::vector<unsigned char> tables(32 * size_t(k) * outputs.size());
    ec_init_tables(k, int(outputs.size()), decode.data(), tables.data());
    ec_encode_data(len, k, int(outputs.size()), tables.data(), sources.data(), outputs.data());
    return true;
}

// The buffers of one geometry, kept while its benchmarks run: random data
// devices, Jerasure's coding devices, the data in chunk-major staging, m
// spare devices that outputs and lost devices go to, and the GPU context.
class Workload {
public:
    explicit Workload(const Geometry &g)
        : g(g), bitmatrix(cauchy_bitmatrix(g.k, g.m, g.w)), data(make_devices(g.k, g.size, g.layout, 0)),
          coding(make_devices(g.m, g.size, g.layout, g.k)), spare(make_devices(g.m, g.size, g.layout, g.k)),
          staging(g.k, g.m, g.chunks())
    {
        for (int j = 0; j < g.k; ++j) fill_random(data[j].bytes, size_t(g.size), 1000 + j);
        std::vector<char *> d = pointers(data), c = pointers(coding);
        jerasure_bitmatrix_encode(g.k, g.m, g.w, bitmatrix.data(), d.data(), c.data(), g.size, g.packetsize);
        std::vector<const char *> from(d.begin(), d.end());
        vaskel::stage_chunk_major(g.chunks(), g.k, from.data(), staging.data);
        vaskel_cuda_init(g.k, g.m, g.w, g.packetsize, bitmatrix.data());
    }
    ~Workload() { vaskel_cuda_cleanup(); }

    const Geometry g;
    std::vector<int> bitmatrix;
    Devices data, coding, spare;
    vaskel_test::StagingBuffers staging;

    // Unstages the coding into the spare devices and compares.
    bool staged_coding_is(const Devices &expected)
    {
        std::vector<char *> s = pointers(spare);
        vaskel::unstage_chunk_major(g.chunks(), g.m, staging.coding, s.data());
        return spare_is(expected, g.m);
    }

    void poison_spare()
    {
        for (Pinned &s : spare) std::memset(s.bytes, kPoison, size_t(g.size));
    }

    bool spare_is(const Devices &expected, int count) const
    {
        for (int i = 0; i < count; ++i)
            if (std::memcmp(spare[i].bytes, expected[i].bytes, size_t(g.size)) != 0) return false;
        return true;
    }

    // Pointer arrays for a decode in which the lost devices point at spare
    // buffers: data_ptrs then coding_ptrs, over the coding set `with`.
    struct Lost {
        std::vector<int> erasures;
        std::vector<char *> data_ptrs, coding_ptrs;
    };
    Lost lose(const Devices &with)
    {
        Lost l{g.erasures(), pointers(data), pointers(with)};
        int next = 0;
        for (int j = 0; j < g.lost_data(); ++j) l.data_ptrs[j] = spare[next++].bytes;
        for (int i = 0; i < g.lost_coding(); ++i) l.coding_ptrs[i] = spare[next++].bytes;
        return l;
    }
    // The original devices that lose() sent to the spares, in spare order.
    bool rebuilt(const Devices &with) const
    {
        int next = 0;
        for (int j = 0; j < g.lost_data(); ++j)
            if (std::memcmp(spare[next++].bytes, data[j].bytes, size_t(g.size)) != 0) return false;
        for (int i = 0; i < g.lost_coding(); ++i)
            if (std::memcmp(spare[next++].bytes, with[i].bytes, size_t(g.size)) != 0) return false;
        return true;
    }

    // ISA-L's own matrix and coding devices, made on first use.
    const std::vector<unsigned char> &isal_matrix()
    {
        if (isal_matrix_.empty()) {
            isal_matrix_.resize(size_t(g.k + g.m) * g.k);
            gf_gen_cauchy1_matrix(isal_matrix_.data(), g.k + g.m, g.k);
            isal_tables_.resize(32 * size_t(g.k) * g.m);
            ec_init_tables(g.k, g.m, &isal_matrix_[size_t(g.k) * g.k], isal_tables_.data());
        }
        return isal_matrix_;
    }
    unsigned char *isal_tables()
    {
        isal_matrix();
        return isal_tables_.data();
    }
    const Devices &isal_coding()
    {
        if (isal_coding_.empty()) {
            isal_coding_ = make_devices(g.m, g.size, g.layout, g.k);
            std::vector<unsigned char *> d = byte_pointers(pointers(data)), c = byte_pointers(pointers(isal_coding_));
            ec_encode_data(g.size, g.k, g.m, isal_tables(), d.data(), c.data());
        }
        return isal_coding_;
    }

private:
    std::vector<unsigned char> isal_matrix_, isal_tables_;
    Devices isal_coding_;
};

// One geometry's buffers at a time: the benchmarks of a geometry are
// registered together, so each geometry is set up once.
std::unique_ptr<Workload> current;

Workload &workload_for(const Geometry &g)
{
    if (!current || !(current->g == g)) {
        current.reset();
        current = std::make_unique<Workload>(g);
    }
    return *current;
}

using VaskelEncoder = void (*)(int, int, int, int *, char **, char **, int, int);
using VaskelDecoder = int (*)(int, int, int, int *, int, int *, char **, char **, int, int);

struct Engine {
    const char *name;
    VaskelEncoder encode;
    VaskelDecoder decode;
};

const Engine kEngines[] = {
    {"gm", vaskel_cuda_gm_bitmatrix_encode, vaskel_cuda_gm_bitmatrix_decode},
    {"sm", vaskel_cuda_sm_bitmatrix_encode, vaskel_cuda_sm_bitmatrix_decode},
    {"sssm", vaskel_cuda_sssm_bitmatrix_encode, vaskel_cuda_sssm_bitmatrix_decode},
};

const Engine *engine_named(const std::string &name)
{
    for (const Engine &e : kEngines)
        if (name == e.name) return &e;
    return nullptr;
}

// An entry point that cannot serve a geometry prints one line and ends the
// process; so each benchmark first asks the predicates the entry point
// itself asks, and is skipped with the line it would have printed.
bool refused(benchmark::State &state, const Engine &e, vaskel::Direction direction, const Geometry &g)
{
    const vaskel::Engine engine = *vaskel::engine_named(e.name);
    const vaskel::CallGeometry call{g.k, g.m, g.w, g.packetsize, g.size};
    const std::optional<vaskel::Refusal> refusal =
        direction == vaskel::Direction::encode
            ? vaskel::can_encode(engine, call)
            : vaskel::can_decode(engine, call, vaskel::read_erasures(g.k, g.m, g.erasures().data()).count);
    if (!refusal) return false;
    state.SkipWithError(vaskel::refusal_line(engine, direction, *refusal).c_str());
    return true;
}

void count_bytes(benchmark::State &state, const Geometry &g)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * g.data_bytes());
}

std::string lost_label(const Geometry &g)
{
    std::string s = "lost";
    for (int id : g.erasures())
        if (id >= 0) s += " " + std::to_string(id);
    return s;
}

// ---- The benchmarks ---------------------------------------------------------

// A library encoder through chunk-major staging, as the encoder tool calls it.
void vaskel_encode(benchmark::State &state, Geometry g, const Engine *e)
{
    if (refused(state, *e, vaskel::Direction::encode, g)) return;
    Workload &w = workload_for(g);
    std::memset(w.staging.coding, kPoison, vaskel::staging_bytes(g.chunks(), g.m));
    char *d = w.staging.data, *c = w.staging.coding;
    for (auto _ : state) e->encode(g.k, g.m, g.w, w.bitmatrix.data(), &d, &c, g.size, g.packetsize);
    if (!w.staged_coding_is(w.coding)) state.SkipWithError("coding bytes differ from Jerasure's");
    count_bytes(state, g);
}

void vaskel_decode(benchmark::State &state, Geometry g, const Engine *e)
{
    if (refused(state, *e, vaskel::Direction::decode, g)) return;
    Workload &w = workload_for(g);
    w.poison_spare();
    Workload::Lost l = w.lose(w.coding);
    int result = 0;
    for (auto _ : state)
        result |= e->decode(g.k, g.m, g.w, w.bitmatrix.data(), 0, l.erasures.data(), l.data_ptrs.data(),
                            l.coding_ptrs.data(), g.size, g.packetsize);
    if (result != 0) state.SkipWithError("the decoder returned -1");
    else if (!w.rebuilt(w.coding)) state.SkipWithError("rebuilt devices differ from the originals");
    state.SetLabel(lost_label(g));
    count_bytes(state, g);
}

void jerasure_encode(benchmark::State &state, Geometry g)
{
    Workload &w = workload_for(g);
    w.poison_spare();
    std::vector<char *> d = pointers(w.data), c = pointers(w.spare);
    for (auto _ : state)
        jerasure_bitmatrix_encode(g.k, g.m, g.w, w.bitmatrix.data(), d.data(), c.data(), g.size, g.packetsize);
    if (!w.spare_is(w.coding, g.m)) state.SkipWithError("Jerasure's coding differs from its first run");
    count_bytes(state, g);
}

void jerasure_decode(benchmark::State &state, Geometry g)
{
    Workload &w = workload_for(g);
    w.poison_spare();
    Workload::Lost l = w.lose(w.coding);
    int result = 0;
    for (auto _ : state)
        result |= jerasure_bitmatrix_decode(g.k, g.m, g.w, w.bitmatrix.data(), 0, l.erasures.data(),
                                            l.data_ptrs.data(), l.coding_ptrs.data(), g.size, g.packetsize);
    if (result != 0) state.SkipWithError("jerasure_bitmatrix_decode returned -1");
    else if (!w.rebuilt(w.coding)) state.SkipWithError("rebuilt devices differ from the originals");
    state.SetLabel(lost_label(g));
    count_bytes(state, g);
}

bool isal_fits(benchmark::State &state, const Geometry &g)
{
    // GF(2^8) Cauchy rows and columns must be distinct field elements.
    if (g.k + g.m <= 255) return true;
    state.SkipWithError("ISA-L's GF(2^8) code takes at most 255 devices");
    return false;
}

void isal_encode(benchmark::State &state, Geometry g)
{
    if (!isal_fits(state, g)) return;
    Workload &w = workload_for(g);
    const Devices &expected = w.isal_coding();
    w.poison_spare();
    std::vector<unsigned char *> d = byte_pointers(pointers(w.data)), c = byte_pointers(pointers(w.spare));
    unsigned char *tables = w.isal_tables();
    for (auto _ : state) ec_encode_data(g.size, g.k, g.m, tables, d.data(), c.data());
    if (!w.spare_is(expected, g.m)) state.SkipWithError("ISA-L's coding differs from its first run");
    count_bytes(state, g);
}

// The cores the process may use: the threads of the all-core rows.
size_t usable_cores()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return size_t(std::max(1, CPU_COUNT(&allowed)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// One pass of `work(begin, end)` on `threads` threads started for it, over
// slices of whole pages of [0, size); a thread with nothing left does nothing.
template <typename Work>
void on_page_slices(size_t size, size_t threads, const Work &work)
{
    const size_t slice = (size / threads + 4095) & ~size_t(4095);
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            const size_t begin = std::min(size, t * slice), end = std::min(size, begin + slice);
            if (end > begin) work(begin, end);
        });
    for (auto &t : workers) t.join();
}

// ISA-L on as many threads as the process has cores, each encoding a slice
// of every device (whole pages), for the CPU engine's rows on several cores.
// The threads are started in every iteration, as copy_all_threads's are.
void isal_encode_all_threads(benchmark::State &state, Geometry g)
{
    if (!isal_fits(state, g)) return;
    Workload &w = workload_for(g);
    const Devices &expected = w.isal_coding();
    w.poison_spare();
    std::vector<char *> d = pointers(w.data), c = pointers(w.spare);
    unsigned char *tables = w.isal_tables();
    const size_t threads = usable_cores();
    for (auto _ : state)
        on_page_slices(size_t(g.size), threads, [&](size_t begin, size_t end) {
            std::vector<unsigned char *> ds, cs;
            for (char *p : d) ds.push_back(reinterpret_cast<unsigned char *>(p + begin));
            for (char *p : c) cs.push_back(reinterpret_cast<unsigned char *>(p + begin));
            ec_encode_data(int(end - begin), g.k, g.m, tables, ds.data(), cs.data());
        });
    if (!w.spare_is(expected, g.m)) state.SkipWithError("ISA-L's coding differs from its first run");
    state.SetLabel(std::to_string(threads) + " threads");
    count_bytes(state, g);
}

void isal_decode(benchmark::State &state, Geometry g)
{
    if (!isal_fits(state, g)) return;
    Workload &w = workload_for(g);
    const Devices &with = w.isal_coding();
    w.poison_spare();
    Workload::Lost l = w.lose(with);
    std::vector<unsigned char *> d = byte_pointers(l.data_ptrs), c = byte_pointers(l.coding_ptrs);
    const unsigned char *matrix = w.isal_matrix().data();
    bool ok = true;
    for (auto _ : state) ok &= isal_rebuild(g.k, g.m, matrix, l.erasures.data(), d.data(), c.data(), g.size);
    if (!ok) state.SkipWithError("ISA-L could not invert the survivors");
    else if (!w.rebuilt(with)) state.SkipWithError("rebuilt devices differ from the originals");
    state.SetLabel(lost_label(g));
    count_bytes(state, g);
}

// ---- The CPU engine ---------------------------------------------------------

namespace engine = vaskel::cpu_engine;

// The plan's XORs and loads plus stores of packets, per data packet of a
// stripe (k*w of them), beside the one-XOR-per-set-bit program's: an op of
// n operands is n loads and a store, and the plain program is one op a row.
void program_counters(benchmark::State &state, const engine::Plan &plan)
{
    const engine::Program &p = plan.program;
    const double packets = double(plan.k) * plan.w;
    const size_t plain_rows = size_t(p.outputs);
    state.counters["xor/pkt"] = double(p.xors()) / packets;
    state.counters["plain_xor/pkt"] = double(plan.plain_xors) / packets;
    state.counters["mem/pkt"] = double(p.memory_ops()) / packets;
    state.counters["plain_mem/pkt"] = double(plan.plain_xors + 2 * plain_rows) / packets;
    state.counters["temps"] = double(p.temps);
    if (const engine::GeneratedCode *code = plan.code.load()) {
        const engine::GeneratedCode::Counts &c = code->counts_per_window();
        state.counters["code_KiB"] = double(code->code_bytes()) / 1024;
        state.counters["win_loads"] = double(c.loads);
        state.counters["win_xors"] = double(c.xors);
        state.counters["win_stores"] = double(c.stores);
        state.counters["win_spills"] = double(c.spills);
    }
}

// The CPU engine's rows run as the library does by default (generated code
// from an encode plan's first run and a decode plan's run after 128 MiB),
// or with the interpreter alone (the _interpreter rows).
struct Tiered {
    explicit Tiered(engine::Tiers tiers) { engine::set_tiers(tiers); }
    ~Tiered() { engine::set_tiers(engine::Tiers::tiered); }
};

// The code that ran on these devices: the plan's generated code, or the
// interpreter's vector path (where the tiers or the devices leave it the
// plan).
std::string cpu_label(const engine::Plan &plan, char *const *data, char *const *coding, int64_t size)
{
    if (engine::form_of_run(plan, const_cast<char **>(data), const_cast<char **>(coding), size) !=
        engine::GeneratedCode::Form::interpreter)
        return "generated";
    return std::string("interpreter ") + engine::isa_name(engine::chosen_isa());
}

void cpu_encode(benchmark::State &state, Geometry g, engine::Tiers tiers)
{
    Tiered tiered(tiers);
    Workload &w = workload_for(g);
    w.poison_spare();
    std::vector<char *> d = pointers(w.data), c = pointers(w.spare);
    int result = 0;
    // The engine linked in, not libvaskel's copy, so that the tiers set here
    // are the ones that run.
    for (auto _ : state) {
        engine::PlanPtr plan;
        result |= engine::cached_encode_plan(&plan, g.k, g.m, g.w, w.bitmatrix.data(), g.packetsize);
        if (plan) result |= engine::run_plan(*plan, d.data(), c.data(), g.size);
    }
    if (result != 0) state.SkipWithError(vaskel_strerror(result));
    else if (!w.spare_is(w.coding, g.m)) state.SkipWithError("coding bytes differ from Jerasure's");
    engine::PlanPtr plan;
    engine::cached_encode_plan(&plan, g.k, g.m, g.w, w.bitmatrix.data(), g.packetsize);
    program_counters(state, *plan);
    state.SetLabel(cpu_label(*plan, d.data(), c.data(), g.size));
    count_bytes(state, g);
}

// The decode of g.erasures(), or of data device 0 alone.
void cpu_decode(benchmark::State &state, Geometry g, bool one_data, engine::Tiers tiers)
{
    Tiered tiered(tiers);
    Workload &w = workload_for(g);
    w.poison_spare();
    Workload::Lost l = w.lose(w.coding);
    if (one_data) {
        l = Workload::Lost{{0, -1}, pointers(w.data), pointers(w.coding)};
        l.data_ptrs[0] = w.spare[0].bytes;
    }
    int result = 0;
    for (auto _ : state) {
        engine::PlanPtr plan;
        result |= engine::cached_decode_plan(&plan, g.k, g.m, g.w, w.bitmatrix.data(), l.erasures.data(), g.packetsize);
        if (plan) result |= engine::run_plan(*plan, l.data_ptrs.data(), l.coding_ptrs.data(), g.size);
    }
    if (result != 0) state.SkipWithError(vaskel_strerror(result));
    else if (one_data ? std::memcmp(w.spare[0].bytes, w.data[0].bytes, size_t(g.size)) != 0 : !w.rebuilt(w.coding))
        state.SkipWithError("rebuilt devices differ from the originals");
    engine::PlanPtr plan;
    engine::cached_decode_plan(&plan, g.k, g.m, g.w, w.bitmatrix.data(), l.erasures.data(), g.packetsize);
    program_counters(state, *plan);
    state.SetLabel(cpu_label(*plan, l.data_ptrs.data(), l.coding_ptrs.data(), g.size) + (one_data ? " lost 0" : " " + lost_label(g)));
    count_bytes(state, g);
}

// Planning the decode of an erasure pattern not seen before: every pattern
// of the geometry's lost count in turn, never from the cache; with
// `generate`, the pattern's code too (what its second call costs).
void cpu_plan_decode(benchmark::State &state, Geometry g, bool generate)
{
    std::vector<int> bitmatrix = cauchy_bitmatrix(g.k, g.m, g.w);
    const int lost = g.lost_data() + g.lost_coding();
    std::vector<std::vector<int>> patterns;
    for (unsigned set = 0; set < (1u << (g.k + g.m)) && patterns.size() < 4096; ++set) {
        if (__builtin_popcount(set) != lost) continue;
        std::vector<int> ids;
        for (int id = 0; id < g.k + g.m; ++id)
            if (set & (1u << id)) ids.push_back(id);
        ids.push_back(-1);
        patterns.push_back(ids);
    }
    size_t next = 0, code_bytes = 0, made = 0;
    for (auto _ : state) {
        engine::PlanPtr plan;
        if (engine::make_decode_plan(&plan, g.k, g.m, g.w, bitmatrix.data(), patterns[next].data(), g.packetsize) != 0)
            state.SkipWithError("a pattern of the code could not be planned");
        else if (generate && engine::generate_for(*plan, true))
            code_bytes += plan->code.load()->code_bytes(), ++made;
        next = (next + 1) % patterns.size();
    }
    if (generate && made > 0) state.counters["code_KiB"] = double(code_bytes) / double(made) / 1024;
    state.SetLabel(std::to_string(patterns.size()) + " patterns of " + std::to_string(lost) + " lost");
}

// Making the encode plan and its code, as the first encode of a geometry does.
void cpu_plan_encode(benchmark::State &state, Geometry g)
{
    std::vector<int> bitmatrix = cauchy_bitmatrix(g.k, g.m, g.w);
    engine::PlanPtr plan;
    for (auto _ : state)
        if (engine::make_encode_plan(&plan, g.k, g.m, g.w, bitmatrix.data(), g.packetsize) != 0)
            state.SkipWithError("the encode could not be planned");
    if (plan) program_counters(state, *plan);
}

void jerasure_schedule(benchmark::State &state, Geometry g)
{
    Workload &w = workload_for(g);
    w.poison_spare();
    std::vector<char *> d = pointers(w.data), c = pointers(w.spare);
    int **schedule = jerasure_smart_bitmatrix_to_schedule(g.k, g.m, g.w, w.bitmatrix.data());
    for (auto _ : state) jerasure_schedule_encode(g.k, g.m, g.w, schedule, d.data(), c.data(), g.size, g.packetsize);
    jerasure_free_schedule(schedule);
    if (!w.spare_is(w.coding, g.m)) state.SkipWithError("Jerasure's schedule coding differs from its bitmatrix coding");
    count_bytes(state, g);
}

void isal_decode_one_data(benchmark::State &state, Geometry g)
{
    if (!isal_fits(state, g)) return;
    Workload &w = workload_for(g);
    const Devices &with = w.isal_coding();
    w.poison_spare();
    std::vector<int> erasures = {0, -1};
    std::vector<char *> dp = pointers(w.data), cp = pointers(with);
    dp[0] = w.spare[0].bytes;
    std::vector<unsigned char *> d = byte_pointers(dp), c = byte_pointers(cp);
    const unsigned char *matrix = w.isal_matrix().data();
    bool ok = true;
    for (auto _ : state) ok &= isal_rebuild(g.k, g.m, matrix, erasures.data(), d.data(), c.data(), g.size);
    if (!ok) state.SkipWithError("ISA-L could not invert the survivors");
    else if (std::memcmp(w.spare[0].bytes, w.data[0].bytes, size_t(g.size)) != 0)
        state.SkipWithError("rebuilt device differs from the original");
    state.SetLabel("lost 0");
    count_bytes(state, g);
}

// The floor of any encode on all cores: a copy of the k + m devices (into
// the staging buffers) on every core the process may use. Counted, like the
// rest, as the k data devices' bytes per second.
void copy_all_threads(benchmark::State &state, Geometry g)
{
    Workload &w = workload_for(g);
    std::vector<std::pair<char *, const char *>> moves;
    for (int j = 0; j < g.k; ++j) moves.emplace_back(w.staging.data + size_t(j) * g.size, w.data[j].bytes);
    for (int i = 0; i < g.m; ++i) moves.emplace_back(w.staging.coding + size_t(i) * g.size, w.coding[i].bytes);
    const size_t threads = usable_cores();
    for (auto _ : state)
        on_page_slices(size_t(g.size), threads, [&](size_t begin, size_t end) {
            for (auto &mv : moves) std::memcpy(mv.first + begin, mv.second + begin, end - begin);
        });
    state.SetLabel(std::to_string(threads) + " threads");
    count_bytes(state, g);
}

// ---- klauspost/reedsolomon --------------------------------------------------

#ifdef VASKEL_BENCH_KLAUSPOST

// Its goroutines: as many as the cores the process may use, as our threads.
int peer_goroutines()
{
    return int(usable_cores());
}

void klauspost_encode_rows(benchmark::State &state, Geometry g)
{
    Workload &w = workload_for(g);
    w.poison_spare();
    std::vector<char *> p = pointers(w.data), c = pointers(w.spare);
    p.insert(p.end(), c.begin(), c.end());
    const int goroutines = peer_goroutines();
    int result = 0;
    for (auto _ : state) result |= klauspost_encode(g.k, g.m, goroutines, p.data(), g.size);
    if (result != 0 || klauspost_verify(g.k, g.m, goroutines, p.data(), g.size) != 0)
        state.SkipWithError("klauspost/reedsolomon's coding does not verify");
    state.SetLabel(std::to_string(goroutines) + " goroutines");
    count_bytes(state, g);
}

// The losses of g.erasures(), or data device 0 alone, rebuilt into spare
// devices from its own coding (made first, into the spares' place).
void klauspost_decode_rows(benchmark::State &state, Geometry g, bool one_data)
{
    Workload &w = workload_for(g);
    const int goroutines = peer_goroutines();
    Devices own = make_devices(g.m, g.size, g.layout, g.k);
    std::vector<char *> original = pointers(w.data), c = pointers(own);
    original.insert(original.end(), c.begin(), c.end());
    if (klauspost_encode(g.k, g.m, goroutines, original.data(), g.size) != 0) {
        state.SkipWithError("klauspost/reedsolomon could not encode");
        return;
    }
    w.poison_spare();
    std::vector<char> lost(size_t(g.k + g.m), 0);
    std::vector<char *> p = original;
    std::vector<int> ids = one_data ? std::vector<int>{0, -1} : g.erasures();
    int next = 0;
    for (int id : ids)
        if (id >= 0) lost[size_t(id)] = 1, p[size_t(id)] = w.spare[size_t(next++)].bytes;
    int result = 0;
    for (auto _ : state) result |= klauspost_rebuild(g.k, g.m, goroutines, p.data(), lost.data(), g.size);
    bool same = result == 0;
    for (int id : ids)
        if (id >= 0) same = same && std::memcmp(p[size_t(id)], original[size_t(id)], size_t(g.size)) == 0;
    if (!same) state.SkipWithError("rebuilt devices differ from the originals");
    std::string label = "lost";
    for (int id : ids)
        if (id >= 0) label += " " + std::to_string(id);
    state.SetLabel(label);
    count_bytes(state, g);
}

#endif

// ---- Command line -----------------------------------------------------------

const char kOptions[] =
    "  --geometry=K,M,W,PACKETSIZE,KIB  benchmark this geometry (repeatable) instead of\n"
    "                                   k 4 m 2 and k 10 m 4, w 8, packetsize 256, 64 MiB\n"
    "  --kib=N                          per-device size of the default geometries\n"
    "  --layout=staggered|paged|both    where devices start in their pages (default both)\n"
    "  and Google Benchmark's own flags (--benchmark_filter=REGEX, ...)\n";

void usage_and_exit(const char *why)
{
    std::fprintf(stderr, "vaskel_bench: %s\n%s", why, kOptions);
    std::exit(1);
}

Geometry checked(int k, int m, int w, int packetsize, long long kib)
{
    if (k < 1 || m < 1 || w < 1 || w > 32) usage_and_exit("k and m must be at least 1 and w 1 to 32");
    if (w < 31 && k + m > (1 << w)) usage_and_exit("k + m must not pass 2^w");
    if (packetsize < 8 || packetsize % 8 != 0) usage_and_exit("packetsize must be a positive multiple of 8");
    if (kib < 1 || kib >= (1ll << 21)) usage_and_exit("the per-device size must be 1 KiB to under 2 GiB");
    const Geometry g{k, m, w, packetsize, int(kib << 10)};
    if (g.size % (w * packetsize) != 0) usage_and_exit("the per-device size must be a multiple of w * packetsize bytes");
    if (const auto refusal = vaskel::can_encode(vaskel::Engine::gm, {k, m, w, packetsize, g.size}))
        usage_and_exit(refusal->reason.c_str());
    return g;
}

// The GPU engines' and Jerasure's rows once per geometry (they stage, or
// are far slower than the layout matters), the CPU coders' in every layout.
void register_geometry(const Geometry &g, bool first_layout)
{
    const std::string at = "/" + g.name();
    std::vector<benchmark::internal::Benchmark *> all;
    if (first_layout) {
        for (const Engine &e : kEngines)
            all.push_back(benchmark::RegisterBenchmark((std::string(e.name) + "_encode" + at).c_str(), vaskel_encode, g, &e));
        all.push_back(benchmark::RegisterBenchmark(("jerasure_encode" + at).c_str(), jerasure_encode, g));
        for (const Engine &e : kEngines)
            all.push_back(benchmark::RegisterBenchmark((std::string(e.name) + "_decode" + at).c_str(), vaskel_decode, g, &e));
        all.push_back(benchmark::RegisterBenchmark(("jerasure_decode" + at).c_str(), jerasure_decode, g));
    }
    all.push_back(benchmark::RegisterBenchmark(("isal_encode" + at).c_str(), isal_encode, g));
    all.push_back(benchmark::RegisterBenchmark(("isal_decode" + at).c_str(), isal_decode, g));
    all.push_back(benchmark::RegisterBenchmark(("isal_encode_all_threads" + at).c_str(), isal_encode_all_threads, g));
    for (auto [suffix, tiers] : {std::pair{"", engine::Tiers::tiered}, {"_interpreter", engine::Tiers::interpreter_only}}) {
        const std::string s = suffix;
        all.push_back(benchmark::RegisterBenchmark(("cpu_encode" + s + at).c_str(), cpu_encode, g, tiers));
        all.push_back(benchmark::RegisterBenchmark(("cpu_decode" + s + at).c_str(), cpu_decode, g, false, tiers));
        all.push_back(benchmark::RegisterBenchmark(("cpu_decode_one_data" + s + at).c_str(), cpu_decode, g, true, tiers));
    }
    all.push_back(benchmark::RegisterBenchmark(("isal_decode_one_data" + at).c_str(), isal_decode_one_data, g));
#ifdef VASKEL_BENCH_KLAUSPOST
    all.push_back(benchmark::RegisterBenchmark(("klauspost_encode" + at).c_str(), klauspost_encode_rows, g));
    all.push_back(benchmark::RegisterBenchmark(("klauspost_decode" + at).c_str(), klauspost_decode_rows, g, false));
    all.push_back(benchmark::RegisterBenchmark(("klauspost_decode_one_data" + at).c_str(), klauspost_decode_rows, g, true));
#endif
    if (first_layout) {
        all.push_back(benchmark::RegisterBenchmark(("jerasure_schedule_encode" + at).c_str(), jerasure_schedule, g));
        all.push_back(benchmark::RegisterBenchmark(("copy_all_threads" + at).c_str(), copy_all_threads, g));
        all.push_back(benchmark::RegisterBenchmark(("cpu_plan_decode" + at).c_str(), cpu_plan_decode, g, false));
        all.push_back(benchmark::RegisterBenchmark(("cpu_generate_decode" + at).c_str(), cpu_plan_decode, g, true));
        all.push_back(benchmark::RegisterBenchmark(("cpu_plan_encode" + at).c_str(), cpu_plan_encode, g));
    }
    // The library's work runs on other threads (the CPU device's pool, or the
    // GPU): only wall-clock time says anything.
    for (auto *b : all) b->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<Geometry> geometries;
    long long default_kib = 64 << 10;
    std::vector<Layout> layouts = {Layout::staggered, Layout::paged};
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        int k, m, w, packetsize;
        long long kib;
        char end;
        if (std::strncmp(argv[i], "--geometry=", 11) == 0) {
            if (std::sscanf(argv[i] + 11, "%d,%d,%d,%d,%lld%c", &k, &m, &w, &packetsize, &kib, &end) != 5)
                usage_and_exit("--geometry wants five numbers: K,M,W,PACKETSIZE,KIB");
            geometries.push_back(checked(k, m, w, packetsize, kib));
        } else if (std::strncmp(argv[i], "--layout=", 9) == 0) {
            const std::string which = argv[i] + 9;
            if (which == "staggered") layouts = {Layout::staggered};
            else if (which == "paged") layouts = {Layout::paged};
            else if (which == "both") layouts = {Layout::staggered, Layout::paged};
            else usage_and_exit("--layout wants staggered, paged or both");
        } else if (std::strncmp(argv[i], "--kib=", 6) == 0) {
            if (std::sscanf(argv[i] + 6, "%lld%c", &default_kib, &end) != 1) usage_and_exit("--kib wants a number");
        } else {
            // Google Benchmark prints its own flags after ours.
            if (std::strcmp(argv[i], "--help") == 0) std::printf("vaskel_bench [options]\n%s\n", kOptions);
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    if (geometries.empty())
        geometries = {checked(4, 2, 8, 256, default_kib), checked(10, 4, 8, 256, default_kib)};

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("vaskel device", vaskel_cuda_uses_gpu() ? "CUDA" : "CPU device");
    for (Geometry g : geometries) {
        for (Layout layout : layouts) {
            g.layout = layout;
            register_geometry(g, layout == layouts.front());
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    current.reset();
    return 0;
}
