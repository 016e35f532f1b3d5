// The process's cache of plans, so that calls of one geometry and erasure
// pattern plan once: the plain calls, vaskel_plan_encode and
// vaskel_plan_decode (and so the Ceph plugin and the Python package) all
// look plans up here. Found through a hash index; the least recently used
// plans leave once the plans held take more than the byte budget.
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>

#include "erasure_list.h"
#include "plan.h"
#include "vaskel.h"

namespace vaskel {
namespace cpu_engine {

namespace {

// What makes two calls the same plan: the geometry, the bitmatrix (its set
// bits, as every engine reads it) and, to decode, the devices lost.
struct CacheKey {
    bool decoding = false;
    int k = 0, m = 0, w = 0, packetsize = 0;
    std::vector<uint64_t> bits;  // the bitmatrix's entries, 64 to a word
    std::vector<uint64_t> lost;  // the k + m lost flags, 64 to a word
    uint64_t hash = 0;

    bool operator==(const CacheKey &o) const
    {
        return hash == o.hash && decoding == o.decoding && k == o.k && m == o.m && w == o.w &&
               packetsize == o.packetsize && lost == o.lost && bits == o.bits;
    }
    size_t bytes() const { return sizeof *this + (bits.capacity() + lost.capacity()) * sizeof(uint64_t); }
};

template <class IsSet>
std::vector<uint64_t> packed(size_t count, const IsSet &set)
{
    std::vector<uint64_t> words((count + 63) / 64, 0);
    for (size_t i = 0; i < count; ++i)
        if (set(i)) words[i / 64] |= uint64_t(1) << (i % 64);
    return words;
}

// splitmix64's finaliser: every bit of the value moves every bit of the hash.
uint64_t mixed(uint64_t h, uint64_t value)
{
    uint64_t z = h ^ (value + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

void hash_key(CacheKey &key)
{
    uint64_t h = 0;
    for (int64_t field : {int64_t(key.decoding), int64_t(key.k), int64_t(key.m), int64_t(key.w),
                          int64_t(key.packetsize)})
        h = mixed(h, uint64_t(field));
    for (uint64_t word : key.bits) h = mixed(h, word);
    for (uint64_t word : key.lost) h = mixed(h, word);
    key.hash = h;
}

CacheKey key_of(bool decoding, int k, int m, int w, int packetsize, const int *bitmatrix, const std::vector<char> *lost)
{
    CacheKey key;
    key.decoding = decoding;
    key.k = k;
    key.m = m;
    key.w = w;
    key.packetsize = packetsize;
    key.bits = packed(size_t(m) * w * k * w, [&](size_t e) { return bitmatrix[e] != 0; });
    if (lost != nullptr) key.lost = packed(lost->size(), [&](size_t id) { return (*lost)[id] != 0; });
    hash_key(key);
    return key;
}

// The default budget holds every plan of 1 to 4 lost devices of k 10 m 4
// w 8 (1,470 of them) with room to spare, their generated code included for
// the patterns that code enough to get it (bench_planning's plan_cache rows
// say what a plan takes).
constexpr size_t kDefaultBudget = size_t(32) << 20;

class PlanCache {
public:
    PlanPtr find(const CacheKey &key)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto at = locate(key);
        if (at == entries_.end()) return nullptr;
        entries_.splice(entries_.begin(), entries_, at);
        // Its code may have come since it was counted.
        recount(*at);
        evict();
        return at->plan;
    }

    // The plan kept for the key: `plan`, or the one another thread added
    // meanwhile (so that both calls share one plan and its code).
    PlanPtr add(CacheKey key, PlanPtr plan)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto at = locate(key);
        if (at != entries_.end()) {
            entries_.splice(entries_.begin(), entries_, at);
            return at->plan;
        }
        const uint64_t hash = key.hash;
        entries_.push_front(Entry{std::move(key), plan, 0});
        index_.emplace(hash, entries_.begin());
        recount(entries_.front());
        evict();
        return plan;
    }

    void set_budget(size_t bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        budget_ = bytes;
        evict();
    }

    CacheCounts counts()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return CacheCounts{entries_.size(), bytes_, budget_};
    }

private:
    struct Entry {
        CacheKey key;
        PlanPtr plan;
        size_t bytes;  // as last counted
    };
    using Entries = std::list<Entry>;

    Entries::iterator locate(const CacheKey &key)
    {
        auto [first, last] = index_.equal_range(key.hash);
        for (auto it = first; it != last; ++it)
            if (it->second->key == key) return it->second;
        return entries_.end();
    }

    void recount(Entry &e)
    {
        const size_t now = e.key.bytes() + plan_bytes(*e.plan) + kEntryOverhead;
        bytes_ = bytes_ - e.bytes + now;
        e.bytes = now;
    }

    // The least recently used leave until the rest fit the budget; the
    // plan just used stays, even alone beyond it.
    void evict()
    {
        while (bytes_ > budget_ && entries_.size() > 1) {
            Entry &last = entries_.back();
            auto [first, end] = index_.equal_range(last.key.hash);
            for (auto it = first; it != end; ++it)
                if (it->second == std::prev(entries_.end())) {
                    index_.erase(it);
                    break;
                }
            bytes_ -= last.bytes;
            entries_.pop_back();
        }
    }

    // A list node and an index node, about.
    static constexpr size_t kEntryOverhead = 4 * sizeof(void *) + sizeof(Entry);

    std::mutex mutex_;
    Entries entries_;  // most recently used first
    std::unordered_multimap<uint64_t, Entries::iterator> index_;
    size_t bytes_ = 0;
    size_t budget_ = kDefaultBudget;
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
    if (PlanPtr hit = cache().find(key)) {
        *out = std::move(hit);
        return VASKEL_OK;
    }
    PlanPtr plan;
    int status = make(&plan);
    if (status != VASKEL_OK) return status;
    *out = cache().add(std::move(key), std::move(plan));
    return VASKEL_OK;
}

}  // namespace

size_t plan_bytes(const Plan &plan)
{
    size_t bytes = sizeof plan + plan.matrix.capacity() + plan.program.ops.capacity() * sizeof(Op) +
                   plan.program.operands.capacity() * sizeof(int32_t) +
                   (plan.source_devices.capacity() + plan.output_devices.capacity()) * sizeof(int);
    if (const GeneratedCode *code = plan.code.load(std::memory_order_acquire))
        bytes += sizeof *code + code->mapped_bytes();
    return bytes;
}

void set_plan_cache_budget(size_t bytes) { cache().set_budget(bytes); }

CacheCounts plan_cache_counts() { return cache().counts(); }

int cached_encode_plan(PlanPtr *out, int k, int m, int w, const int *bitmatrix, int packetsize)
{
    if (int status = check_geometry(k, m, w, packetsize)) return status;
    if (out == nullptr || bitmatrix == nullptr) return VASKEL_ERR_NULL;
    try {
        return through_cache(out, key_of(false, k, m, w, packetsize, bitmatrix, nullptr), [&](PlanPtr *p) {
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
        const ErasureList list = read_erasures(k, m, erasures);
        if (!list.in_range) return VASKEL_ERR_ERASURES;
        return through_cache(out, key_of(true, k, m, w, packetsize, bitmatrix, &list.lost), [&](PlanPtr *p) {
            return make_decode_plan(p, k, m, w, bitmatrix, erasures, packetsize);
        });
    } catch (const std::bad_alloc &) {
        return VASKEL_ERR_MEMORY;
    }
}

}  // namespace cpu_engine
}  // namespace vaskel
