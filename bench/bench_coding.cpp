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
#include <cinttypes>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <immintrin.h>
#include <sched.h>
#include <sys/mman.h>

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
#include "cpu_engine/vector_paths.h"
#include "cpu_engine/plan.h"
#include "cpu_engine/update.h"

namespace {

using vaskel_test::cauchy_bitmatrix;

// Where the k + m devices of every row live:
// - slices: slices of one block on ordinary 4 KiB pages, placed as the
//   tools place their segments (vaskel::place_devices: staggered through
//   their pages where more than the L1 has ways are coded together, else
//   pages of their own); what the tools and most callers have, and the
//   default;
// - slices_huge: the same block on huge pages;
// - separate_staggered, separate_paged: one page-locked allocation per
//   device (on the CPU device: 2 MiB-aligned, on huge pages from 2 MiB up),
//   device n at vaskel::device_stagger(n) into its page or every device at
//   the start of its pages.
enum class Layout { slices, slices_huge, separate_staggered, separate_paged };
constexpr Layout kLayouts[] = {Layout::slices, Layout::slices_huge, Layout::separate_staggered, Layout::separate_paged};

const char *layout_name(Layout l)
{
    switch (l) {
    case Layout::slices: return "slices";
    case Layout::slices_huge: return "slices_huge";
    case Layout::separate_staggered: return "separate_staggered";
    case Layout::separate_paged: return "separate_paged";
    }
    return "?";
}

struct Geometry {
    int k, m, w, packetsize;
    int size;  // bytes per device
    Layout layout = Layout::slices;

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

// The share of [bytes, bytes + size) that the kernel backs with huge pages
// now, from /proc/self/smaps (AnonHugePages of the mappings inside it).
double huge_share(const char *bytes, size_t size)
{
    std::FILE *smaps = std::fopen("/proc/self/smaps", "r");
    if (smaps == nullptr || size == 0) {
        if (smaps) std::fclose(smaps);
        return 0;
    }
    const uintptr_t from = reinterpret_cast<uintptr_t>(bytes), to = from + size;
    uintptr_t lo = 0, hi = 0;
    double huge = 0;
    char line[512];
    while (std::fgets(line, sizeof line, smaps)) {
        unsigned long a, b, kib;
        if (std::sscanf(line, "%lx-%lx", &a, &b) == 2)  // a mapping's first line
            lo = a, hi = b;
        else if (std::sscanf(line, "AnonHugePages: %lu kB", &kib) == 1 && lo < to && hi > from)
            huge += double(kib) * 1024 * double(std::min(hi, to) - std::max(lo, from)) / double(hi - lo);
    }
    std::fclose(smaps);
    return huge / double(size);
}

// The k + m devices of a workload, laid out as `layout` says. Device i is
// data device i below k, coding device i - k from k on.
class Block {
public:
    Block(int k, int m, int64_t size, Layout layout) : size_(size)
    {
        const int count = k + m;
        if (layout == Layout::slices || layout == Layout::slices_huge) {
            const vaskel::DevicePlacement place = vaskel::place_devices(count, size, 0, count);
            // A mapping of its own, on a huge page boundary, so that its pages
            // are fresh and of the kind asked for (memory the allocator had
            // kept keeps the pages it had).
            const size_t huge = size_t(vaskel::kHugePageBytes);
            bytes_ = (size_t(place.block_bytes) + huge - 1) / huge * huge;
            mapped_ = bytes_ + huge;
            void *map = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (map == MAP_FAILED) {
                std::fprintf(stderr, "vaskel_bench: %zu bytes of memory could not be mapped\n", mapped_);
                std::exit(1);
            }
            map_ = static_cast<char *>(map);
            block_ = map_ + (huge - reinterpret_cast<uintptr_t>(map_) % huge) % huge;
            // Ordinary pages even where the kernel gives huge ones unasked.
            (void)madvise(block_, bytes_, layout == Layout::slices_huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
            for (int i = 0; i < count; ++i) devices_.push_back(block_ + place.offset(i));
        } else {
            for (int i = 0; i < count; ++i) {
                const int64_t offset = layout == Layout::separate_staggered ? vaskel::device_stagger(i) : 0;
                char *base = nullptr;
                if (mallocHost(reinterpret_cast<void **>(&base), unsigned(size + 4096), 0, false) != 0) {
                    std::fprintf(stderr, "vaskel_bench: mallocHost of %" PRId64 " bytes failed\n", size + 4096);
                    std::exit(1);
                }
                separate_.push_back(base);
                const int64_t page_offset = int64_t(reinterpret_cast<uintptr_t>(base) % 4096);
                devices_.push_back(base + (offset + 4096 - page_offset) % 4096);
            }
        }
    }
    ~Block()
    {
        if (map_ != nullptr) munmap(map_, mapped_);
        for (char *base : separate_) freeHost(base, 0);
    }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;

    char *operator[](int i) const { return devices_[size_t(i)]; }
    std::vector<char *> pointers(int first, int count) const
    {
        return {devices_.begin() + first, devices_.begin() + first + count};
    }
    // The share of the devices' bytes on huge pages now.
    double huge_share() const
    {
        if (block_ != nullptr) return ::huge_share(block_, bytes_);
        double sum = 0;
        for (char *d : devices_) sum += ::huge_share(d, size_t(size_));
        return devices_.empty() ? 0 : sum / double(devices_.size());
    }

private:
    int64_t size_;
    size_t bytes_ = 0, mapped_ = 0;
    char *map_ = nullptr, *block_ = nullptr;
    std::vector<char *> separate_, devices_;
};

std::vector<unsigned char *> byte_pointers(const std::vector<char *> &p)
{
    std::vector<unsigned char *> u;
    for (char *c : p) u.push_back(reinterpret_cast<unsigned char *>(c));
    return u;
}

// splitmix64: hundreds of MiB of random bytes in a fraction of a second.
// Data device j holds the stream of seed 1000 + j, so that it can be made
// again instead of kept twice.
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

bool holds_random(const char *bytes, size_t n, uint64_t seed)
{
    uint64_t x = seed;
    for (size_t i = 0; i < n; i += 8) {
        uint64_t z = (x += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        if (std::memcmp(bytes + i, &z, std::min<size_t>(8, n - i)) != 0) return false;
    }
    return true;
}

uint64_t data_seed(int j) { return 1000 + uint64_t(j); }

// Written over every output before a timed loop, so that bytes left from an
// earlier run cannot pass for fresh ones.
constexpr int kPoison = 0xa5;

// A peer's m coding devices, kept apart from the block (never timed).
using Coding = std::vector<std::vector<char>>;

// ISA-L's decoding: invert the encode rows of the first k survivors; a lost
// data device takes its row of the inverse, a lost coding device its encode
// row times the inverse; then one ec_encode_data over the survivors.
bool isal_rebuild(int k, int m, const unsigned char *encode_matrix, const int *erasures, unsigned char **data,
                 unsigned char **coding, int len)
{
    std::vector<char> lost(size_t(k + m), 0);
    for (const int *e = erasures; *e >= 0; ++e) lost[size_t(*e)] = 1;
    std::vector<unsigned char> rows(size_t(k) * k), inverse(size_t(k) * k), decode;
    std::vector<unsigned char *> sources, outputs;
    for (int id = 0; id < k + m && int(sources.size()) < k; ++id) {
        if (lost[size_t(id)]) continue;
        std::memcpy(&rows[sources.size() * k], &encode_matrix[size_t(id) * k], size_t(k));
        sources.push_back(id < k ? data[id] : coding[id - k]);
    }
    if (int(sources.size()) < k || gf_invert_matrix(rows.data(), inverse.data(), k) != 0) return false;
    for (int id = 0; id < k + m; ++id) {
        if (!lost[size_t(id)]) continue;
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

// The buffers of one geometry and layout: the block of k + m devices that
// every row codes in (random data devices, and the coding devices of
// whichever coder a row needs), each coder's coding kept apart to restore
// and compare with, and for the GPU engines' rows the data in chunk-major
// staging.
class Workload {
public:
    explicit Workload(const Geometry &g)
        : g(g), bitmatrix(cauchy_bitmatrix(g.k, g.m, g.w)), devices(g.k, g.m, g.size, g.layout),
          holds_(size_t(g.k + g.m), nullptr)
    {
        for (int j = 0; j < g.k; ++j) fill_random(devices[j], size_t(g.size), data_seed(j));
        jerasure = new_coding();
        std::vector<char *> d = devices.pointers(0, g.k), c = pointers(jerasure);
        jerasure_bitmatrix_encode(g.k, g.m, g.w, bitmatrix.data(), d.data(), c.data(), g.size, g.packetsize);
        for (int i = 0; i < g.m; ++i) std::memset(devices[g.k + i], kPoison, size_t(g.size));
    }
    ~Workload()
    {
        if (gpu_owner == this) vaskel_cuda_cleanup(), gpu_owner = nullptr;
    }
    Workload(const Workload &) = delete;
    Workload &operator=(const Workload &) = delete;

    // Bytes it holds: the block, up to three coders' coding, the staging.
    static int64_t estimate(const Geometry &g) { return int64_t(g.k + 4 * g.m) * g.size; }
    int64_t bytes() const { return estimate(g) + (staging_ ? int64_t(g.k + g.m) * g.size : 0); }

    // The data in chunk-major staging and room for the coding, made on
    // first use.
    vaskel_test::StagingBuffers &staging()
    {
        if (!staging_) {
            staging_ = std::make_unique<vaskel_test::StagingBuffers>(g.k, g.m, g.chunks());
            std::vector<char *> d = data_ptrs();
            std::vector<const char *> from(d.begin(), d.end());
            prepare(jerasure, std::vector<int>{-1}.data());
            vaskel::stage_chunk_major(g.chunks(), g.k, from.data(), staging_->data);
        }
        return *staging_;
    }
    // The GPU context is one for the process: made for this workload's
    // geometry before a GPU engine's row.
    void gpu_context()
    {
        if (gpu_owner == this) return;
        if (gpu_owner != nullptr) vaskel_cuda_cleanup();
        vaskel_cuda_init(g.k, g.m, g.w, g.packetsize, bitmatrix.data());
        gpu_owner = this;
    }

    const Geometry g;
    std::vector<int> bitmatrix;
    Block devices;
    Coding jerasure;  // Jerasure's coding: also the CPU and GPU engines'

    Coding new_coding() const { return Coding(size_t(g.m), std::vector<char>(size_t(g.size))); }
    static std::vector<char *> pointers(Coding &c)
    {
        std::vector<char *> p;
        for (auto &d : c) p.push_back(d.data());
        return p;
    }

    // Every device pointer: data then coding.
    std::vector<char *> data_ptrs() const { return devices.pointers(0, g.k); }
    std::vector<char *> coding_ptrs() const { return devices.pointers(g.k, g.m); }

    // The block ready for a row: every data device intact, the coding
    // devices holding `coding`, then the `lost` ones (ids, -1 ends)
    // poisoned: what the row's coder must rebuild.
    void prepare(const Coding &coding, const int *lost)
    {
        for (int id = 0; id < g.k + g.m; ++id) {
            if (id < g.k && holds_[size_t(id)] == nullptr) fill_random(devices[id], size_t(g.size), data_seed(id));
            if (id >= g.k && holds_[size_t(id)] != &coding)
                std::memcpy(devices[id], coding[size_t(id - g.k)].data(), size_t(g.size));
            holds_[size_t(id)] = &coding;
        }
        for (const int *e = lost; *e >= 0; ++e) {
            std::memset(devices[*e], kPoison, size_t(g.size));
            holds_[size_t(*e)] = nullptr;
        }
    }
    // For an encode: the coding devices poisoned.
    void prepare_encode(const Coding &coding)
    {
        std::vector<int> lost;
        for (int i = 0; i < g.m; ++i) lost.push_back(g.k + i);
        lost.push_back(-1);
        prepare(coding, lost.data());
    }
    // Whether the devices `ids` (-1 ends; null: all of them) hold the data
    // and `coding` again; those that do are known to from then on.
    bool holds(const Coding &coding, const int *ids = nullptr)
    {
        std::vector<int> all;
        if (ids == nullptr) {
            for (int id = 0; id < g.k + g.m; ++id) all.push_back(id);
            all.push_back(-1);
            ids = all.data();
        }
        bool same = true;
        for (const int *e = ids; *e >= 0; ++e) {
            const bool ok = *e < g.k ? holds_random(devices[*e], size_t(g.size), data_seed(*e))
                                     : std::memcmp(devices[*e], coding[size_t(*e - g.k)].data(), size_t(g.size)) == 0;
            holds_[size_t(*e)] = ok ? &coding : nullptr;
            same = same && ok;
        }
        return same;
    }
    bool encoded(const Coding &coding)
    {
        std::vector<int> ids;
        for (int i = 0; i < g.m; ++i) ids.push_back(g.k + i);
        ids.push_back(-1);
        return holds(coding, ids.data());
    }

    // Unstages the coding into the coding devices and compares.
    bool staged_coding_is(const Coding &expected)
    {
        prepare_encode(expected);
        std::vector<char *> c = coding_ptrs();
        vaskel::unstage_chunk_major(g.chunks(), g.m, staging().coding, c.data());
        return encoded(expected);
    }

    // ISA-L's own matrix, tables and coding, made on first use.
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
    const Coding &isal_coding()
    {
        if (isal_coding_.empty()) {
            isal_coding_ = new_coding();
            std::vector<unsigned char *> d = byte_pointers(data_ptrs()), c = byte_pointers(pointers(isal_coding_));
            prepare(jerasure, std::vector<int>{-1}.data());
            ec_encode_data(g.size, g.k, g.m, isal_tables(), d.data(), c.data());
        }
        return isal_coding_;
    }
    // klauspost/reedsolomon's coding, made by `encode` on first use.
    template <class Encode> const Coding &peer_coding(Encode encode)
    {
        if (peer_coding_.empty()) {
            peer_coding_ = new_coding();
            prepare(jerasure, std::vector<int>{-1}.data());
            std::vector<char *> p = data_ptrs(), c = pointers(peer_coding_);
            p.insert(p.end(), c.begin(), c.end());
            if (!encode(p.data())) peer_coding_.clear();
        }
        return peer_coding_;
    }

    // Where the rows of decode_new_pattern are in their patterns, so that
    // each run of such a row goes on with patterns it has not coded.
    std::map<std::string, size_t> next_pattern;

private:
    static inline Workload *gpu_owner = nullptr;
    std::unique_ptr<vaskel_test::StagingBuffers> staging_;
    std::vector<unsigned char> isal_matrix_, isal_tables_;
    Coding isal_coding_, peer_coding_;
    std::vector<const Coding *> holds_;  // per device: the coding it holds, null where unknown
};

// The workloads of recent geometries and layouts, kept while they fit in
// kWorkloadBudget, so that rows interleaved across them
// (--benchmark_enable_random_interleaving) do not set them up each time.
constexpr int64_t kWorkloadBudget = int64_t(4) << 30;
std::vector<std::unique_ptr<Workload>> workloads;  // the most recently used last

Workload &workload_for(const Geometry &g)
{
    auto found = std::find_if(workloads.begin(), workloads.end(), [&](const auto &w) { return w->g == g; });
    if (found != workloads.end()) {
        std::rotate(found, found + 1, workloads.end());
        return *workloads.back();
    }
    const int64_t needed = Workload::estimate(g);
    int64_t held = 0;
    for (const auto &w : workloads) held += w->bytes();
    while (!workloads.empty() && held + needed > kWorkloadBudget) {
        held -= workloads.front()->bytes();
        workloads.erase(workloads.begin());
    }
    workloads.push_back(std::make_unique<Workload>(g));
    return *workloads.back();
}

using VaskelEncoder = void (*)(int, int, int, int *, char **, char **, int, int);
using VaskelDecoder = int (*)(int, int, int, int *, int, int *, char **, char **, int, int);

struct Engine {
    vaskel::Engine id;
    VaskelEncoder encode;
    VaskelDecoder decode;
    const char *name() const { return vaskel::engine_name(id); }
};

const Engine kEngines[] = {
    {vaskel::Engine::gm, vaskel_cuda_gm_bitmatrix_encode, vaskel_cuda_gm_bitmatrix_decode},
    {vaskel::Engine::sm, vaskel_cuda_sm_bitmatrix_encode, vaskel_cuda_sm_bitmatrix_decode},
    {vaskel::Engine::sssm, vaskel_cuda_sssm_bitmatrix_encode, vaskel_cuda_sssm_bitmatrix_decode},
};

// An entry point that cannot serve a geometry prints one line and ends the
// process; so each benchmark first asks the predicates the entry point
// itself asks, and is skipped with the line it would have printed.
bool refused(benchmark::State &state, const Engine &e, vaskel::Direction direction, const Geometry &g)
{
    const vaskel::Engine engine = e.id;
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

// The devices a decode row loses (-1 ends them): the geometry's pattern, or
// data device 0 alone.
std::vector<int> lost_ids(const Geometry &g, bool one_data) { return one_data ? std::vector<int>{0, -1} : g.erasures(); }

std::string lost_label(const int *ids)
{
    std::string s = "lost";
    for (const int *e = ids; *e >= 0; ++e) s += " " + std::to_string(*e);
    return s;
}

// The row's label, after the share of its devices on huge pages where any are.
void label(benchmark::State &state, const Workload &w, const std::string &what)
{
    const double huge = w.devices.huge_share();
    state.SetLabel(what + (huge > 0.005 ? (what.empty() ? "" : ", ") + std::to_string(int(huge * 100 + 0.5)) + "% huge pages" : ""));
}

// Every pattern of `lost` devices of k + m (up to 4096 of them), in an order
// shuffled once: the patterns of the decode_new_pattern rows.
std::vector<std::vector<int>> patterns_of(int devices, int lost)
{
    std::vector<std::vector<int>> patterns;
    std::vector<int> ids(static_cast<size_t>(lost));
    for (int i = 0; i < lost; ++i) ids[size_t(i)] = i;
    while (lost <= devices && patterns.size() < 4096) {
        patterns.push_back(ids);
        patterns.back().push_back(-1);
        int i = lost - 1;
        while (i >= 0 && ids[size_t(i)] == devices - lost + i) --i;
        if (i < 0) break;
        ++ids[size_t(i)];
        for (int j = i + 1; j < lost; ++j) ids[size_t(j)] = ids[size_t(j - 1)] + 1;
    }
    std::mt19937 rng(1);
    std::shuffle(patterns.begin(), patterns.end(), rng);
    return patterns;
}

// A decode row: the block holding `coding` with the `lost` devices (-1
// ends them) poisoned, `rebuild(data, coding)` timed (false: it said it
// failed, with `failure`), then the lost devices checked.
template <class Rebuild>
void decode_row(benchmark::State &state, Workload &w, const Coding &coding, const std::vector<int> &lost,
                const char *failure, const Rebuild &rebuild)
{
    w.prepare(coding, lost.data());
    std::vector<char *> d = w.data_ptrs(), c = w.coding_ptrs();
    bool ok = true;
    for (auto _ : state) ok &= rebuild(d.data(), c.data());
    if (!ok) state.SkipWithError(failure);
    else if (!w.holds(coding, lost.data())) state.SkipWithError("rebuilt devices differ from the originals");
    label(state, w, lost_label(lost.data()));
    count_bytes(state, w.g);
}

// ---- The benchmarks ---------------------------------------------------------

// A library encoder through chunk-major staging, as the encoder tool calls it.
void vaskel_encode(benchmark::State &state, Geometry g, const Engine *e)
{
    if (refused(state, *e, vaskel::Direction::encode, g)) return;
    Workload &w = workload_for(g);
    w.gpu_context();
    std::memset(w.staging().coding, kPoison, vaskel::staging_bytes(g.chunks(), g.m));
    char *d = w.staging().data, *c = w.staging().coding;
    for (auto _ : state) e->encode(g.k, g.m, g.w, w.bitmatrix.data(), &d, &c, g.size, g.packetsize);
    if (!w.staged_coding_is(w.jerasure)) state.SkipWithError("coding bytes differ from Jerasure's");
    count_bytes(state, g);
}

void vaskel_decode(benchmark::State &state, Geometry g, const Engine *e)
{
    if (refused(state, *e, vaskel::Direction::decode, g)) return;
    Workload &w = workload_for(g);
    w.gpu_context();
    std::vector<int> lost = g.erasures();
    decode_row(state, w, w.jerasure, lost, "the decoder returned -1", [&](char **d, char **c) {
        return e->decode(g.k, g.m, g.w, w.bitmatrix.data(), 0, lost.data(), d, c, g.size, g.packetsize) == 0;
    });
}

void jerasure_encode(benchmark::State &state, Geometry g)
{
    Workload &w = workload_for(g);
    w.prepare_encode(w.jerasure);
    std::vector<char *> d = w.data_ptrs(), c = w.coding_ptrs();
    for (auto _ : state)
        jerasure_bitmatrix_encode(g.k, g.m, g.w, w.bitmatrix.data(), d.data(), c.data(), g.size, g.packetsize);
    if (!w.encoded(w.jerasure)) state.SkipWithError("Jerasure's coding differs from its first run");
    label(state, w, "");
    count_bytes(state, g);
}

void jerasure_decode(benchmark::State &state, Geometry g)
{
    Workload &w = workload_for(g);
    std::vector<int> lost = g.erasures();
    decode_row(state, w, w.jerasure, lost, "jerasure_bitmatrix_decode returned -1", [&](char **d, char **c) {
        return jerasure_bitmatrix_decode(g.k, g.m, g.w, w.bitmatrix.data(), 0, lost.data(), d, c, g.size,
                                         g.packetsize) == 0;
    });
}

void jerasure_schedule(benchmark::State &state, Geometry g)
{
    Workload &w = workload_for(g);
    w.prepare_encode(w.jerasure);
    std::vector<char *> d = w.data_ptrs(), c = w.coding_ptrs();
    int **schedule = jerasure_smart_bitmatrix_to_schedule(g.k, g.m, g.w, w.bitmatrix.data());
    for (auto _ : state) jerasure_schedule_encode(g.k, g.m, g.w, schedule, d.data(), c.data(), g.size, g.packetsize);
    jerasure_free_schedule(schedule);
    if (!w.encoded(w.jerasure)) state.SkipWithError("Jerasure's schedule coding differs from its bitmatrix coding");
    label(state, w, "");
    count_bytes(state, g);
}

// The cores the process may use: the threads of the all-core rows.
size_t usable_cores()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return size_t(std::max(1, CPU_COUNT(&allowed)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// One pass of `work(begin, end)` over slices of whole pages of [0, size):
// on this thread where there is one, else on `threads` threads started for
// it (a thread with nothing left does nothing).
template <typename Work>
void on_page_slices(size_t size, size_t threads, const Work &work)
{
    if (threads <= 1) {
        work(size_t(0), size);
        return;
    }
    const size_t slice = (size / threads + 4095) & ~size_t(4095);
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            const size_t begin = std::min(size, t * slice), end = std::min(size, begin + slice);
            if (end > begin) work(begin, end);
        });
    for (auto &t : workers) t.join();
}

std::string threads_label(size_t threads) { return std::to_string(threads) + (threads == 1 ? " thread" : " threads"); }

bool isal_fits(benchmark::State &state, const Geometry &g)
{
    // GF(2^8) Cauchy rows and columns must be distinct field elements.
    if (g.k + g.m <= 255) return true;
    state.SkipWithError("ISA-L's GF(2^8) code takes at most 255 devices");
    return false;
}

// ec_encode_data on one thread, or on every core the process may use, each
// thread on a slice of every device (whole pages; started in every
// iteration, as copy_all_threads's are): ISA-L beside the CPU engine on
// several cores.
void isal_encode(benchmark::State &state, Geometry g, bool all_threads)
{
    if (!isal_fits(state, g)) return;
    Workload &w = workload_for(g);
    const Coding &expected = w.isal_coding();
    w.prepare_encode(expected);
    std::vector<char *> d = w.data_ptrs(), c = w.coding_ptrs();
    unsigned char *tables = w.isal_tables();
    const size_t threads = all_threads ? usable_cores() : 1;
    for (auto _ : state)
        on_page_slices(size_t(g.size), threads, [&](size_t begin, size_t end) {
            std::vector<unsigned char *> ds, cs;
            for (char *p : d) ds.push_back(reinterpret_cast<unsigned char *>(p + begin));
            for (char *p : c) cs.push_back(reinterpret_cast<unsigned char *>(p + begin));
            ec_encode_data(int(end - begin), g.k, g.m, tables, ds.data(), cs.data());
        });
    if (!w.encoded(expected)) state.SkipWithError("ISA-L's coding differs from its first run");
    label(state, w, all_threads ? threads_label(threads) : "");
    count_bytes(state, g);
}

// The inversion and tables inside the loop, as the library's decoders do.
void isal_decode(benchmark::State &state, Geometry g, bool one_data)
{
    if (!isal_fits(state, g)) return;
    Workload &w = workload_for(g);
    const unsigned char *matrix = w.isal_matrix().data();
    std::vector<int> lost = lost_ids(g, one_data);
    decode_row(state, w, w.isal_coding(), lost, "ISA-L could not invert the survivors", [&](char **d, char **c) {
        return isal_rebuild(g.k, g.m, matrix, lost.data(), reinterpret_cast<unsigned char **>(d),
                            reinterpret_cast<unsigned char **>(c), g.size);
    });
}

// A decode of an erasure pattern the coder has not seen in this row: every
// iteration the next of patterns_of(k + m, lost), rebuilt in place from the
// rest (so the block stays whole, and is checked whole at the end), with
// the coder's planning (inversion, tables, plan) inside the timed loop.
template <class Rebuild>
void decode_new_pattern(benchmark::State &state, Workload &w, const Coding &coding, const std::string &row,
                        const Rebuild &rebuild)
{
    const Geometry &g = w.g;
    const std::vector<std::vector<int>> patterns = patterns_of(g.k + g.m, g.lost_data() + g.lost_coding());
    size_t &next = w.next_pattern[row];
    w.prepare(coding, patterns[next % patterns.size()].data());
    std::vector<char *> d = w.data_ptrs(), c = w.coding_ptrs();
    bool ok = true;
    size_t done = 0;
    for (auto _ : state) {
        ok &= rebuild(patterns[next % patterns.size()].data(), d.data(), c.data());
        ++next, ++done;
    }
    if (!ok) state.SkipWithError("a pattern could not be rebuilt");
    else if (!w.holds(coding)) state.SkipWithError("rebuilt devices differ from the originals");
    label(state, w,
          std::to_string(std::min(done, patterns.size())) + " of " + std::to_string(patterns.size()) + " patterns of " +
              std::to_string(g.lost_data() + g.lost_coding()) + " lost" + (next > patterns.size() ? ", some again" : ""));
    count_bytes(state, g);
}

void isal_decode_new_pattern(benchmark::State &state, Geometry g)
{
    if (!isal_fits(state, g)) return;
    Workload &w = workload_for(g);
    const unsigned char *matrix = w.isal_matrix().data();
    decode_new_pattern(state, w, w.isal_coding(), "isal", [&](const int *lost, char **d, char **c) {
        return isal_rebuild(g.k, g.m, matrix, lost, reinterpret_cast<unsigned char **>(d),
                            reinterpret_cast<unsigned char **>(c), g.size);
    });
}

// The floor of any encode on all cores: a copy of the k + m devices (into
// buffers of the row's own, mapped before its loop) on every core the
// process may use. Counted, like the rest, as the k data devices' bytes per
// second.
void copy_all_threads(benchmark::State &state, Geometry g)
{
    Workload &w = workload_for(g);
    w.prepare(w.jerasure, std::vector<int>{-1}.data());
    std::vector<char> to(size_t(g.k + g.m) * size_t(g.size), 1);
    std::vector<std::pair<char *, const char *>> moves;
    for (int id = 0; id < g.k + g.m; ++id) moves.emplace_back(to.data() + size_t(id) * g.size, w.devices[id]);
    const size_t threads = usable_cores();
    for (auto _ : state)
        on_page_slices(size_t(g.size), threads, [&](size_t begin, size_t end) {
            for (auto &mv : moves) std::memcpy(mv.first + begin, mv.second + begin, end - begin);
        });
    label(state, w, threads_label(threads));
    count_bytes(state, g);
}

// The streaming loop: each 64-byte step loads that line of every data
// device, XORs them and stores the sum to every coding device (with
// non-temporal stores where `streamed`). What a coder that reads each
// source once and writes each output once reaches whatever its arithmetic:
// the ceiling of every encode row of the same run.
//
// The loops over the devices are unrolled (K up to 16 and M up to 8 fixed),
// so that every device's loads come from an instruction of their own: one
// load instruction walking the devices in turn can train a stride
// prefetcher on the distance between devices, which slowed such a loop,
// and ISA-L, on slices of one block at ascending addresses (bench/README.md:
// the isal rows of slices against separate_staggered).
template <bool streamed, int K, int M>
__attribute__((target("avx2"))) void stream_lines(char *const *from, int k, char *const *to, int m, size_t begin,
                                                  size_t end)
{
    if (K > 0) k = K;
    if (M > 0) m = M;
    const size_t lines = begin + (end - begin) / 64 * 64;
    for (size_t at = begin; at < lines; at += 64) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from[0] + at));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from[0] + at + 32));
#pragma GCC unroll 16
        for (int j = 1; j < k; ++j) {
            a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from[j] + at)));
            b = _mm256_xor_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from[j] + at + 32)));
        }
#pragma GCC unroll 16
        for (int i = 0; i < m; ++i) {
            if (streamed && (reinterpret_cast<uintptr_t>(to[i]) & 31) == 0) {
                _mm256_stream_si256(reinterpret_cast<__m256i *>(to[i] + at), a);
                _mm256_stream_si256(reinterpret_cast<__m256i *>(to[i] + at + 32), b);
            } else {
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(to[i] + at), a);
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(to[i] + at + 32), b);
            }
        }
    }
    for (size_t at = lines; at < end; ++at) {
        char x = 0;
        for (int j = 0; j < k; ++j) x ^= from[j][at];
        for (int i = 0; i < m; ++i) to[i][at] = x;
    }
    if (streamed) _mm_sfence();
}

using StreamLines = void (*)(char *const *, int, char *const *, int, size_t, size_t);

// The same in 8-byte words, where there is no AVX2 (the label says so).
void stream_words(char *const *from, int k, char *const *to, int m, size_t begin, size_t end)
{
    for (size_t at = begin; at < end; at += 8) {
        const size_t n = std::min<size_t>(8, end - at);
        uint64_t x = 0, y;
        for (int j = 0; j < k; ++j) {
            y = 0;
            std::memcpy(&y, from[j] + at, n);
            x ^= y;
        }
        for (int i = 0; i < m; ++i) std::memcpy(to[i] + at, &x, n);
    }
}

template <bool streamed, int K, int... Ms>
StreamLines stream_lines_for_m(int m, std::integer_sequence<int, Ms...>)
{
    StreamLines chosen = stream_lines<streamed, K, 0>;
    ((chosen = m == Ms + 1 ? stream_lines<streamed, K, Ms + 1> : chosen), ...);
    return chosen;
}

template <bool streamed, int... Ks>
StreamLines stream_lines_for(int k, int m, std::integer_sequence<int, Ks...>)
{
    StreamLines chosen = stream_lines<streamed, 0, 0>;
    ((chosen = k == Ks + 1 ? stream_lines_for_m<streamed, Ks + 1>(m, std::make_integer_sequence<int, 8>()) : chosen),
     ...);
    return chosen;
}

void stream_ceiling(benchmark::State &state, Geometry g, bool streamed)
{
    Workload &w = workload_for(g);
    w.prepare_encode(w.jerasure);
    std::vector<char *> d = w.data_ptrs(), c = w.coding_ptrs();
    const size_t threads = usable_cores();
    const bool avx2 = __builtin_cpu_supports("avx2");
    const StreamLines loop =
        !avx2      ? stream_words
        : streamed ? stream_lines_for<true>(g.k, g.m, std::make_integer_sequence<int, 16>())
                   : stream_lines_for<false>(g.k, g.m, std::make_integer_sequence<int, 16>());
    for (auto _ : state)
        on_page_slices(size_t(g.size), threads, [&](size_t begin, size_t end) {
            loop(d.data(), g.k, c.data(), g.m, begin, end);
        });
    // Its sums are no code's bytes: the coding devices are poisoned again.
    w.prepare_encode(w.jerasure);
    label(state, w,
          "read " + std::to_string(g.k) + ", write " + std::to_string(g.m) + ", " + threads_label(threads) +
              (avx2 ? "" : ", 8-byte words"));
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
    w.prepare_encode(w.jerasure);
    std::vector<char *> d = w.data_ptrs(), c = w.coding_ptrs();
    int result = 0;
    // The engine linked in, not libvaskel's copy, so that the tiers set here
    // are the ones that run.
    for (auto _ : state) {
        engine::PlanPtr plan;
        result |= engine::cached_encode_plan(&plan, g.k, g.m, g.w, w.bitmatrix.data(), g.packetsize);
        if (plan) result |= engine::run_plan(*plan, d.data(), c.data(), g.size);
    }
    if (result != 0) state.SkipWithError(vaskel_strerror(result));
    else if (!w.encoded(w.jerasure)) state.SkipWithError("coding bytes differ from Jerasure's");
    engine::PlanPtr plan;
    engine::cached_encode_plan(&plan, g.k, g.m, g.w, w.bitmatrix.data(), g.packetsize);
    program_counters(state, *plan);
    label(state, w, cpu_label(*plan, d.data(), c.data(), g.size));
    count_bytes(state, g);
}

// The decode of g.erasures(), or of data device 0 alone.
void cpu_decode(benchmark::State &state, Geometry g, bool one_data, engine::Tiers tiers)
{
    Tiered tiered(tiers);
    Workload &w = workload_for(g);
    std::vector<int> lost = lost_ids(g, one_data);
    w.prepare(w.jerasure, lost.data());
    std::vector<char *> d = w.data_ptrs(), c = w.coding_ptrs();
    int result = 0;
    for (auto _ : state) {
        engine::PlanPtr plan;
        result |= engine::cached_decode_plan(&plan, g.k, g.m, g.w, w.bitmatrix.data(), lost.data(), g.packetsize);
        if (plan) result |= engine::run_plan(*plan, d.data(), c.data(), g.size);
    }
    if (result != 0) state.SkipWithError(vaskel_strerror(result));
    else if (!w.holds(w.jerasure, lost.data())) state.SkipWithError("rebuilt devices differ from the originals");
    engine::PlanPtr plan;
    engine::cached_decode_plan(&plan, g.k, g.m, g.w, w.bitmatrix.data(), lost.data(), g.packetsize);
    program_counters(state, *plan);
    label(state, w, cpu_label(*plan, d.data(), c.data(), g.size) + " " + lost_label(lost.data()));
    count_bytes(state, g);
}

// What a new pattern's call costs: its plan made (never from the cache) and
// run, the library's tiers choosing its code.
void cpu_decode_new_pattern(benchmark::State &state, Geometry g)
{
    Workload &w = workload_for(g);
    decode_new_pattern(state, w, w.jerasure, "cpu", [&](const int *lost, char **d, char **c) {
        engine::PlanPtr plan;
        return engine::make_decode_plan(&plan, g.k, g.m, g.w, w.bitmatrix.data(), lost, g.packetsize) == 0 &&
               engine::run_plan(*plan, d, c, g.size) == 0;
    });
}

// Planning the decode of an erasure pattern not seen before: every pattern
// of the geometry's lost count in turn, never from the cache; with
// `generate`, the pattern's code too (what its second call costs).
void cpu_plan_decode(benchmark::State &state, Geometry g, bool generate)
{
    std::vector<int> bitmatrix = cauchy_bitmatrix(g.k, g.m, g.w);
    const int lost = g.lost_data() + g.lost_coding();
    const std::vector<std::vector<int>> patterns = patterns_of(g.k + g.m, lost);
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

// ---- Parity updates ----------------------------------------------------------

// A write of the whole of data device 0, applied to the coding devices from
// its delta (old XOR new bytes, made once): every run applies the same
// delta, so an even number of runs gives the coding back, which is checked.
// Bytes counted: the device's.
std::vector<char> update_delta(const Geometry &g)
{
    std::vector<char> delta(size_t(g.size));
    fill_random(delta.data(), delta.size(), 0xde17a);
    return delta;
}

void cpu_update(benchmark::State &state, Geometry g)
{
    Workload &w = workload_for(g);
    w.prepare(w.jerasure, std::vector<int>{-1}.data());
    std::vector<char *> c = w.coding_ptrs();
    const std::vector<char> delta = update_delta(g);
    engine::PlanPtr plan;
    int result = engine::make_update_plan(&plan, g.k, g.m, g.w, w.bitmatrix.data(), 0, g.packetsize, true);
    int64_t runs = 0;
    for (auto _ : state)
        if (plan) result |= engine::run_update(*plan, delta.data(), c.data(), g.size, 0, g.size), ++runs;
    if (plan && runs % 2) result |= engine::run_update(*plan, delta.data(), c.data(), g.size, 0, g.size);
    if (result != 0) state.SkipWithError(vaskel_strerror(result));
    else if (!w.encoded(w.jerasure)) state.SkipWithError("coding bytes differ after an even number of updates");
    label(state, w, "device 0, from its delta");
    state.SetBytesProcessed(int64_t(state.iterations()) * g.size);
}

void isal_update(benchmark::State &state, Geometry g)
{
    if (!isal_fits(state, g)) return;
    if (g.size > INT32_MAX) return state.SkipWithError("ec_encode_data_update takes an int length");
    Workload &w = workload_for(g);
    const Coding &expected = w.isal_coding();
    w.prepare(expected, std::vector<int>{-1}.data());
    std::vector<unsigned char *> c = byte_pointers(w.coding_ptrs());
    std::vector<char> delta = update_delta(g);
    unsigned char *tables = w.isal_tables();
    auto *d = reinterpret_cast<unsigned char *>(delta.data());
    int64_t runs = 0;
    for (auto _ : state) ec_encode_data_update(int(g.size), g.k, g.m, 0, tables, d, c.data()), ++runs;
    if (runs % 2) ec_encode_data_update(int(g.size), g.k, g.m, 0, tables, d, c.data());
    if (!w.encoded(expected)) state.SkipWithError("ISA-L's coding differs after an even number of updates");
    label(state, w, "device 0, from its delta");
    state.SetBytesProcessed(int64_t(state.iterations()) * g.size);
}

// ---- klauspost/reedsolomon --------------------------------------------------

#ifdef VASKEL_BENCH_KLAUSPOST

// Its goroutines: as many as the cores the process may use, as our threads.
int peer_goroutines()
{
    return int(usable_cores());
}

// Its coding of the block's data, made once; null (the row skipped) where
// it could not encode.
const Coding *klauspost_coding(benchmark::State &state, Workload &w)
{
    const Coding &coding = w.peer_coding([&](char **devices) {
        return klauspost_encode(w.g.k, w.g.m, peer_goroutines(), devices, w.g.size) == 0;
    });
    if (!coding.empty()) return &coding;
    state.SkipWithError("klauspost/reedsolomon could not encode");
    return nullptr;
}

void klauspost_encode_rows(benchmark::State &state, Geometry g)
{
    Workload &w = workload_for(g);
    const Coding *coding = klauspost_coding(state, w);
    if (coding == nullptr) return;
    const Coding &expected = *coding;
    w.prepare_encode(expected);
    std::vector<char *> p = w.data_ptrs(), c = w.coding_ptrs();
    p.insert(p.end(), c.begin(), c.end());
    const int goroutines = peer_goroutines();
    int result = 0;
    for (auto _ : state) result |= klauspost_encode(g.k, g.m, goroutines, p.data(), g.size);
    if (result != 0 || !w.encoded(expected)) state.SkipWithError("klauspost/reedsolomon's coding differs from its first run");
    label(state, w, std::to_string(goroutines) + " goroutines");
    count_bytes(state, g);
}

// Flags of the k + m devices for klauspost_rebuild: 1 where lost.
std::vector<char> lost_flags(const Geometry &g, const int *lost)
{
    std::vector<char> flags(size_t(g.k + g.m), 0);
    for (const int *e = lost; *e >= 0; ++e) flags[size_t(*e)] = 1;
    return flags;
}

// The losses of g.erasures(), or data device 0 alone, rebuilt in place.
void klauspost_decode_rows(benchmark::State &state, Geometry g, bool one_data)
{
    Workload &w = workload_for(g);
    const Coding *with = klauspost_coding(state, w);
    if (with == nullptr) return;
    std::vector<int> lost = lost_ids(g, one_data);
    std::vector<char> flags = lost_flags(g, lost.data());
    const int goroutines = peer_goroutines();
    decode_row(state, w, *with, lost, "klauspost/reedsolomon could not rebuild", [&](char **d, char **c) {
        std::vector<char *> p(d, d + g.k);
        p.insert(p.end(), c, c + g.m);
        return klauspost_rebuild(g.k, g.m, goroutines, p.data(), flags.data(), g.size, 1) == 0;
    });
}

// Its inversion cache off: every pattern inverted again, as for a pattern
// not seen before.
void klauspost_decode_new_pattern(benchmark::State &state, Geometry g)
{
    Workload &w = workload_for(g);
    const Coding *with = klauspost_coding(state, w);
    if (with == nullptr) return;
    const int goroutines = peer_goroutines();
    decode_new_pattern(state, w, *with, "klauspost", [&](const int *lost, char **d, char **c) {
        std::vector<char *> p(d, d + g.k);
        p.insert(p.end(), c, c + g.m);
        std::vector<char> flags = lost_flags(g, lost);
        return klauspost_rebuild(g.k, g.m, goroutines, p.data(), flags.data(), g.size, 0) == 0;
    });
}


// Update takes the old bytes of data device 0 (in the block) and new ones,
// and leaves their XOR in the block: its delta is made inside the call.
void klauspost_update_rows(benchmark::State &state, Geometry g)
{
    Workload &w = workload_for(g);
    const Coding *coding = klauspost_coding(state, w);
    if (coding == nullptr) return;
    const Coding &with = *coding;
    w.prepare(with, std::vector<int>{-1}.data());
    std::vector<char *> p = w.data_ptrs(), c = w.coding_ptrs();
    p.insert(p.end(), c.begin(), c.end());
    std::vector<char> written = update_delta(g);
    const int goroutines = peer_goroutines();
    int result = 0;
    for (auto _ : state) result |= klauspost_update(g.k, g.m, goroutines, p.data(), 0, written.data(), g.size);
    if (result != 0) state.SkipWithError("klauspost/reedsolomon's Update failed");
    w.holds(with);  // data device 0 and the coding changed: restored by the next row that needs them
    label(state, w, "device 0, from its old and new bytes, " + std::to_string(goroutines) + " goroutines");
    state.SetBytesProcessed(int64_t(state.iterations()) * g.size);
}

#endif

// ---- Command line -----------------------------------------------------------

const char kOptions[] =
    "  --geometry=K,M,W,PACKETSIZE,KIB  benchmark this geometry (repeatable) instead of\n"
    "                                   k 4 m 2 and k 10 m 4, w 8, packetsize 256, 64 MiB\n"
    "  --kib=N                          per-device size of the default geometries\n"
    "  --packetsize=P[,P...]            packetsizes of the default geometries (default 256)\n"
    "  --layout=L[,L...]                where the devices live: slices (the default),\n"
    "                                   slices_huge, separate_staggered, separate_paged,\n"
    "                                   all; staggered, paged and both name the separate ones\n"
    "  and Google Benchmark's own flags (--benchmark_filter=REGEX, ...)\n";

void usage_and_exit(const std::string &why)
{
    std::fprintf(stderr, "vaskel_bench: %s\n%s", why.c_str(), kOptions);
    std::exit(1);
}

// The library's own rules (lib/limits/), then the bench's: its peers take
// int lengths.
Geometry checked(int k, int m, int w, int packetsize, long long kib)
{
    for (vaskel::Direction direction : {vaskel::Direction::encode, vaskel::Direction::decode})
        if (auto fault = vaskel::plain_geometry_fault(k, m, w, packetsize, direction)) usage_and_exit(*fault);
    if (!vaskel::cauchy_fits(k, m, w)) usage_and_exit("k + m (" + std::to_string(k + m) + ") must not pass 2^w");
    if (kib < 1 || kib >= (1ll << 21)) usage_and_exit("the per-device size must be 1 KiB to under 2 GiB");
    const Geometry g{k, m, w, packetsize, int(kib << 10)};
    if (!vaskel::whole_stripes(w, packetsize, g.size))
        usage_and_exit("the per-device size (" + std::to_string(kib) + " KiB) must be a whole number of stripes (w * packetsize = " +
                       std::to_string(w * packetsize) + " bytes)");
    return g;
}

std::vector<Layout> layouts_named(const std::string &list)
{
    std::vector<Layout> layouts;
    size_t at = 0;
    while (at <= list.size()) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string name = list.substr(at, comma - at);
        at = comma + 1;
        bool known = false;
        for (Layout l : kLayouts)
            if (name == layout_name(l) || name == "all" || (name == "staggered" && l == Layout::separate_staggered) ||
                (name == "paged" && l == Layout::separate_paged) ||
                (name == "both" && (l == Layout::separate_staggered || l == Layout::separate_paged))) {
                known = true;
                if (std::find(layouts.begin(), layouts.end(), l) == layouts.end()) layouts.push_back(l);
            }
        if (!known) usage_and_exit("--layout: \"" + name + "\" is none of slices, slices_huge, separate_staggered, "
                                                         "separate_paged, all (or staggered, paged, both)");
    }
    return layouts;
}

// The GPU engines' and Jerasure's rows once per geometry (they stage, or
// are far slower than the layout matters), the CPU coders' in every layout.
void register_geometry(const Geometry &g, bool first_layout)
{
    const std::string at = "/" + g.name();
    std::vector<benchmark::internal::Benchmark *> all;
    auto add = [&](const std::string &name, auto &&...args) {
        all.push_back(benchmark::RegisterBenchmark((name + at).c_str(), args...));
    };
    if (first_layout) {
        for (const Engine &e : kEngines) add(std::string(e.name()) + "_encode", vaskel_encode, g, &e);
        add("jerasure_encode", jerasure_encode, g);
        for (const Engine &e : kEngines) add(std::string(e.name()) + "_decode", vaskel_decode, g, &e);
        add("jerasure_decode", jerasure_decode, g);
    }
    add("stream_ceiling", stream_ceiling, g, false);
    add("stream_ceiling_nt", stream_ceiling, g, true);
    add("isal_encode", isal_encode, g, false);
    add("isal_decode", isal_decode, g, false);
    add("isal_encode_all_threads", isal_encode, g, true);
    for (auto [suffix, tiers] : {std::pair{"", engine::Tiers::tiered}, {"_interpreter", engine::Tiers::interpreter_only}}) {
        const std::string s = suffix;
        add("cpu_encode" + s, cpu_encode, g, tiers);
        add("cpu_decode" + s, cpu_decode, g, false, tiers);
        add("cpu_decode_one_data" + s, cpu_decode, g, true, tiers);
    }
    add("isal_decode_one_data", isal_decode, g, true);
    add("cpu_update", cpu_update, g);
    add("isal_update", isal_update, g);
#ifdef VASKEL_BENCH_KLAUSPOST
    add("klauspost_update", klauspost_update_rows, g);
#endif
#ifdef VASKEL_BENCH_KLAUSPOST
    add("klauspost_encode", klauspost_encode_rows, g);
    add("klauspost_decode", klauspost_decode_rows, g, false);
    add("klauspost_decode_one_data", klauspost_decode_rows, g, true);
#endif
    add("cpu_decode_new_pattern", cpu_decode_new_pattern, g);
    add("isal_decode_new_pattern", isal_decode_new_pattern, g);
#ifdef VASKEL_BENCH_KLAUSPOST
    add("klauspost_decode_new_pattern", klauspost_decode_new_pattern, g);
#endif
    if (first_layout) {
        add("jerasure_schedule_encode", jerasure_schedule, g);
        add("copy_all_threads", copy_all_threads, g);
        add("cpu_plan_decode", cpu_plan_decode, g, false);
        add("cpu_generate_decode", cpu_plan_decode, g, true);
        add("cpu_plan_encode", cpu_plan_encode, g);
    }
    // The library's work runs on other threads (the CPU device's pool, or the
    // GPU): only wall-clock time says anything.
    for (auto *b : all) b->UseRealTime()->Unit(benchmark::kMillisecond);
}

// What the kernel does with huge pages: "[madvise]" and the like.
std::string transparent_huge_pages()
{
    std::FILE *f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    if (f == nullptr) return "none (no /sys/kernel/mm/transparent_hugepage)";
    char line[256] = "";
    if (!std::fgets(line, sizeof line, f)) line[0] = '\0';
    std::fclose(f);
    std::string s = line;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<Geometry> geometries;
    long long default_kib = 64 << 10;
    std::vector<int> packetsizes = {256};
    std::vector<Layout> layouts = {Layout::slices};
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
            layouts = layouts_named(argv[i] + 9);
        } else if (std::strncmp(argv[i], "--kib=", 6) == 0) {
            if (std::sscanf(argv[i] + 6, "%lld%c", &default_kib, &end) != 1) usage_and_exit("--kib wants a number");
        } else if (std::strncmp(argv[i], "--packetsize=", 13) == 0) {
            packetsizes.clear();
            for (const char *p = argv[i] + 13; *p != '\0';) {
                char *after = nullptr;
                const long value = std::strtol(p, &after, 10);
                if (after == p || (*after != ',' && *after != '\0') || value < 1 || value > (1 << 30))
                    usage_and_exit("--packetsize wants numbers separated by commas");
                packetsizes.push_back(int(value));
                p = *after == ',' ? after + 1 : after;
            }
            if (packetsizes.empty()) usage_and_exit("--packetsize wants numbers separated by commas");
        } else {
            // Google Benchmark prints its own flags after ours.
            if (std::strcmp(argv[i], "--help") == 0) std::printf("vaskel_bench [options]\n%s\n", kOptions);
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    if (geometries.empty())
        for (auto [k, m] : {std::pair{4, 2}, {10, 4}})
            for (int packetsize : packetsizes) geometries.push_back(checked(k, m, 8, packetsize, default_kib));

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("vaskel device", vaskel_cuda_uses_gpu() ? "CUDA" : "CPU device");
    benchmark::AddCustomContext("transparent huge pages", transparent_huge_pages());
    for (Geometry g : geometries) {
        for (Layout layout : layouts) {
            g.layout = layout;
            register_geometry(g, layout == layouts.front());
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    workloads.clear();
    return 0;
}
