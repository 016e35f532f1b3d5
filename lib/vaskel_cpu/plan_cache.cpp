// The cache of recent plans, so that calls of one geometry and pattern plan
// once.
#include <list>
#include <mutex>
#include <new>

#include "erasure_list.h"
#include "plan.h"
#include "vaskel.h"

namespace vaskel {
namespace cpu_engine {

namespace {

// A lookup matches only when every field agrees, the whole bitmatrix and the lost flags included,
// so two keys with one hash cannot swap plans.
struct CacheKey {
    bool decoding;
    // through_cache hashes these four as one block starting at k, so they must stay adjacent, with
    // k first.
    int k, m, w, packetsize;
    std::vector<uint8_t> bits;
    std::vector<char> lost;
    // Callers leave this 0; through_cache fills it in before the key is compared or stored.
    uint64_t hash;

    bool operator==(const CacheKey &o) const
    {
        return hash == o.hash && decoding == o.decoding && k == o.k && m == o.m && w == o.w &&
               packetsize == o.packetsize && lost == o.lost && bits == o.bits;
    }
};

// FNV-1a over n bytes, starting from h, so that nested calls chain several buffers into one hash.
uint64_t fnv(uint64_t h, const void *p, size_t n)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

class PlanCache {
public:
    static constexpr size_t kPlans = 64;

    PlanPtr find(const CacheKey &key)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->first == key) {
                // The list runs from most to least recently used. Splicing relinks the node, so
                // neither the key nor the plan is copied.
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
        // Eviction drops only the cache's reference; a run holding the PlanPtr keeps its plan
        // alive.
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
    // Planning runs without the cache's lock, so other lookups go on meanwhile. Two threads that
    // miss on one key both plan it and both add an entry.
    int status = make(&plan);
    // Failures are not cached: the same bad call is planned again and *out stays untouched.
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
        // The geometry check must come first, as it bounds the entries read here: k=4, m=2, w=8
        // reads 2*8*4*8 = 512. Matrices differing only in their non-zero values share a key.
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
        ErasureList list = read_erasures(k, m, erasures);
        // Only the range is checked here; more than m losses are refused by make_decode_plan.
        if (!list.in_range) return VASKEL_ERR_ERASURES;
        CacheKey key{true, k, m, w, packetsize, bits_of(bitmatrix, size_t(m) * w * k * w), std::move(list.lost), 0};
        return through_cache(out, std::move(key), [&](PlanPtr *p) {
            return make_decode_plan(p, k, m, w, bitmatrix, erasures, packetsize);
        });
    } catch (const std::bad_alloc &) {
        return VASKEL_ERR_MEMORY;
    }
}

}  // namespace cpu_engine
}  // namespace vaskel
