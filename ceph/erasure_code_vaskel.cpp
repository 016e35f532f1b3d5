/*
 * Implements Ceph's erasure-code interface on the vaskel library: an object is cut into k data
 * chunks, and m coding chunks are computed from them. init must succeed before the coding calls,
 * which read the geometry, bitmatrix and encode plan it stores. encode lays out the buffers and
 * encode_chunks runs that plan over them. decode and decode_concat go through decode_all, which
 * prepares a buffer for each missing shard, and decode_chunks, which picks what to rebuild and
 * gets a plan from a cache shared by the process. Plans number chunks logically, data first, while
 * Ceph's maps go by shard; g_.shard translates.
 */
#include "erasure_code_vaskel.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

namespace vaskel_ceph {

namespace {

// A status of vaskel.h as Ceph's errno convention.
int as_errno(int status)
{
    switch (status) {
    case VASKEL_OK: return 0;
    case VASKEL_ERR_MEMORY: return -ENOMEM;
    case VASKEL_ERR_ERASURES:
    case VASKEL_ERR_SINGULAR: return -EIO;
    default: return -EINVAL;
    }
}

// The memory is not cleared: the caller must fill it, as encode does for a short tail, or let a
// plan write it.
ceph::bufferptr aligned_buffer(unsigned bytes)
{
    return ceph::bufferptr(ceph::buffer::create_aligned(bytes, ErasureCodeVaskel::kBufferAlign));
}

}  // namespace

DecodePlans &DecodePlans::process()
{
    // Never destroyed: an OSD's threads may decode while the process exits.
    static DecodePlans *plans = new DecodePlans(kPlans);
    return *plans;
}

// Keeps the plans last used in front. splice moves the list node without invalidating the
// iterators held in index_. The caller gets its own share of the plan, so that an eviction by
// another thread cannot free it in mid-run.
SharedPlan DecodePlans::find(const std::string &key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
}

void DecodePlans::add(const std::string &key, SharedPlan plan)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (index_.count(key)) return;  // another thread planned it meanwhile
    order_.emplace_front(key, std::move(plan));
    index_[key] = order_.begin();
    if (order_.size() > capacity_) {
        // The index entry goes first, since its key is read from the list node that pop_back
        // destroys.
        index_.erase(order_.back().first);
        order_.pop_back();
    }
}

// Works on locals and stores into the members only once the plan is made, so a refused profile
// leaves them as they were.
int ErasureCodeVaskel::init(ceph::ErasureCodeProfile &profile, std::ostream *ss)
{
    try {
        Geometry g;
        if (int r = parse(profile, &g, ss)) return r;
        std::vector<int> bitmatrix(size_t(g.m) * g.w * g.k * g.w);
        vaskel_plan *plan = nullptr;
        int status = vaskel_cauchy_bitmatrix(g.k, g.m, g.w, bitmatrix.data());
        if (status == VASKEL_OK) status = vaskel_plan_encode(&plan, g.k, g.m, g.w, bitmatrix.data(), g.packetsize);
        if (status != VASKEL_OK) {
            if (ss) *ss << "k=" << g.k << " m=" << g.m << " w=" << g.w << " packetsize=" << g.packetsize << ": "
                        << vaskel_strerror(status) << "\n";
            return as_errno(status);
        }
        encode_plan_.reset(plan, PlanFree());
        g_ = std::move(g);
        bitmatrix_ = std::move(bitmatrix);
        profile_ = profile;
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int ErasureCodeVaskel::create_rule(const std::string &name, CrushWrapper &crush, std::ostream *ss) const
{
    try {
        const int rule = crush.add_simple_rule(name, g_.crush_root, g_.crush_failure_domain, g_.crush_device_class,
                                               "indep", ceph_crush::kRuleTypeErasure, ss);
        if (rule < 0) return rule;
        // The rule must place every chunk: its max_size is the chunk count
        // (add_simple_rule leaves 20).
        auto *map = *reinterpret_cast<ceph_crush::Map *const *>(reinterpret_cast<const char *>(&crush) +
                                                                 ceph_crush::kMapInWrapper);
        // The map pointer was read at a fixed byte offset in the host's object, so the rule's slot
        // is checked before it is written through.
        if (map == nullptr || unsigned(rule) >= map->max_rules || map->rules[rule] == nullptr) {
            if (ss) *ss << "rule " << name << " (" << rule << ") is not in the CRUSH map it was added to\n";
            return -EINVAL;
        }
        map->rules[rule]->mask.max_size = uint8_t(g_.chunks());
        return rule;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

unsigned int ErasureCodeVaskel::get_chunk_size(unsigned int object_size) const
{
    // parse bounds the alignment, so that any 32-bit object's chunk fits.
    return unsigned(g_.chunk_size(object_size));
}

int ErasureCodeVaskel::minimum(const std::set<int> &want_to_read, const std::set<int> &available,
                               std::set<int> *minimum) const
{
    // Both sets are sorted, as includes requires. If nothing wanted is missing, exactly the wanted
    // shards are read, even if they are fewer than k.
    if (std::includes(available.begin(), available.end(), want_to_read.begin(), want_to_read.end())) {
        *minimum = want_to_read;
        return 0;
    }
    // The first k chunks there in logical order: data before coding, the
    // survivors a decode plan reads.
    std::set<int> chosen;
    // With shard numbers equal to logical ones, k=4, m=2 and shard 1 lost, a read of 0 to 3 gets
    // 0, 2, 3, 4. A wanted coding shard may be there and still not be chosen: wanting 1 and 5
    // gives the same four, and decode_chunks then rebuilds 5 too.
    for (int i = 0; i < g_.chunks() && int(chosen.size()) < g_.k; ++i)
        if (available.count(g_.shard(i))) chosen.insert(g_.shard(i));
    if (int(chosen.size()) < g_.k) return -EIO;
    *minimum = std::move(chosen);
    return 0;
}

int ErasureCodeVaskel::minimum_to_decode(const std::set<int> &want_to_read, const std::set<int> &available,
                                         std::map<int, std::vector<std::pair<int, int>>> *minimum)
{
    try {
        std::set<int> shards;
        if (int r = this->minimum(want_to_read, available, &shards)) return r;
        for (int shard : shards) (*minimum)[shard] = {{0, get_sub_chunk_count()}};
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

// The costs are ignored: only the shard numbers of available count.
int ErasureCodeVaskel::minimum_to_decode_with_cost(const std::set<int> &want_to_read,
                                                   const std::map<int, int> &available, std::set<int> *minimum)
{
    try {
        std::set<int> shards;
        for (const auto &entry : available) shards.insert(entry.first);
        return this->minimum(want_to_read, shards, minimum);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

// Needs a buffer of exactly bytes for each of the k + m chunks; a shard absent from the map is
// created empty by operator[] and, unless bytes is 0, fails the length check. Pointers are
// collected by logical number, so the coding ones start at devices + k. The plan writes its
// results straight into the map's buffers.
int ErasureCodeVaskel::run(const vaskel_plan *plan, std::map<int, ceph::bufferlist> *chunks, size_t bytes)
{
    std::vector<char *> devices(size_t(g_.chunks()));
    for (int i = 0; i < g_.chunks(); ++i) {
        ceph::bufferlist &chunk = (*chunks)[g_.shard(i)];
        if (chunk.length() != bytes) return -EINVAL;
        devices[size_t(i)] = chunk.c_str();  // contiguous, made so where it was not
    }
    if (bytes == 0) return 0;
    // On the OSD's own thread: the OSD runs many of these at once.
    return as_errno(vaskel_plan_run_threads(plan, devices.data(), devices.data() + g_.k, int64_t(bytes), 1));
}

int ErasureCodeVaskel::encode(const std::set<int> &want_to_encode, const ceph::bufferlist &in,
                              std::map<int, ceph::bufferlist> *encoded)
{
    try {
        const unsigned chunk = get_chunk_size(in.length());
        // Each data chunk is its slice of the object, the tail zero-padded.
        for (int i = 0; i < g_.k; ++i) {
            ceph::bufferlist &piece = (*encoded)[g_.shard(i)];
            piece.clear();
            // Computed in 64 bits: with a padded chunk size the product can pass what 32 bits
            // hold.
            const uint64_t begin = uint64_t(i) * chunk;
            if (begin + chunk <= in.length()) {
                piece.substr_of(in, unsigned(begin), chunk);
                piece.rebuild_aligned_size_and_memory(chunk, kBufferAlign);
                continue;
            }
            ceph::bufferptr buffer = aligned_buffer(chunk);
            // With 4096-byte chunks, k=4 and a 10000-byte object, chunk 2 begins at 8192, takes
            // 1808 bytes and has 2288 zeroed; chunk 3 begins at 12288, past the end, and is all
            // zeros.
            const unsigned have = begin < in.length() ? unsigned(in.length() - begin) : 0;
            if (have > 0) in.begin(unsigned(begin)).copy(have, buffer.c_str());
            buffer.zero(have, chunk - have);
            piece.push_back(std::move(buffer));
        }
        for (int i = g_.k; i < g_.chunks(); ++i) {
            ceph::bufferlist &piece = (*encoded)[g_.shard(i)];
            piece.clear();
            piece.push_back(aligned_buffer(chunk));
        }
        if (int r = encode_chunks(want_to_encode, encoded)) return r;
        // The plan works on all chunks whatever was asked for, so the unwanted ones can be dropped
        // only after it has run.
        for (int shard = 0; shard < g_.chunks(); ++shard)
            if (!want_to_encode.count(shard)) encoded->erase(shard);
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

// The wanted set is unused. encoded must already hold buffers of one length for all chunks, coding
// ones too; logical chunk 0 sets the length run expects of the rest.
int ErasureCodeVaskel::encode_chunks(const std::set<int> &, std::map<int, ceph::bufferlist> *encoded)
{
    try {
        auto first = encoded->find(g_.shard(0));
        if (first == encoded->end()) return -EINVAL;
        return run(encode_plan_.get(), encoded, first->second.length());
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

// For k=4, m=2 the key ends in six raw bytes, 0 or 1. Planning happens outside the cache's lock,
// so two threads may plan the same pattern at once; add then keeps the first, and each thread
// still runs its own plan.
int ErasureCodeVaskel::decode_plan(const std::string &pattern, SharedPlan *plan)
{
    // The geometry, then one flag per chunk: every code of the process with
    // the same k, m, w and packetsize has the same bitmatrix.
    const std::string key = std::to_string(g_.k) + "," + std::to_string(g_.m) + "," + std::to_string(g_.w) + "," +
                            std::to_string(g_.packetsize) + ":" + pattern;
    if ((*plan = DecodePlans::process().find(key))) return 0;
    std::vector<int> erasures;
    for (int i = 0; i < g_.chunks(); ++i)
        if (pattern[size_t(i)]) erasures.push_back(i);
    erasures.push_back(-1);
    vaskel_plan *made = nullptr;
    const int status = vaskel_plan_decode(&made, g_.k, g_.m, g_.w, bitmatrix_.data(), erasures.data(), g_.packetsize);
    if (status != VASKEL_OK) return as_errno(status);
    plan->reset(made, PlanFree());
    DecodePlans::process().add(key, *plan);
    return 0;
}

int ErasureCodeVaskel::decode_chunks(const std::set<int> &want_to_read, const std::map<int, ceph::bufferlist> &chunks,
                                     std::map<int, ceph::bufferlist> *decoded)
{
    try {
        if (chunks.empty()) return -EIO;
        // One flag per logical chunk: rebuilt or not. A lost data chunk is
        // rebuilt, and a wanted one; a lost coding chunk neither wanted nor
        // among the first k chunks (which the plan would read) is left out:
        // a degraded read gives k chunks and wants the data, and rebuilding
        // every coding chunk it did not read would cost up to m times the
        // work. What is left out is not handed back.
        std::string pattern(size_t(g_.chunks()), '\0');
        std::vector<int> left_out;
        int there = 0;  // chunks there, in logical order so far
        bool rebuilds = false;
        // For k=4, m=2 with 1 and 5 lost and the data wanted, chunk 1 is flagged as data; 0, 2, 3
        // and 4 bring there to 4, so 5 is left out. With 0 and 4 lost, there is still 3 at chunk
        // 4, so it is flagged too, or the plan would read it as a survivor.
        for (int i = 0; i < g_.chunks(); ++i) {
            const int shard = g_.shard(i);
            if (chunks.count(shard)) {
                ++there;
            } else if (i < g_.k || want_to_read.count(shard) || there < g_.k) {
                pattern[size_t(i)] = 1;
                rebuilds = true;
            } else {
                left_out.push_back(shard);
            }
        }
        if (there < g_.k) return -EIO;
        int r = 0;
        if (rebuilds) {
            const unsigned bytes = chunks.begin()->second.length();
            if (bytes % g_.stripe() != 0) return -EINVAL;
            SharedPlan plan;
            if ((r = decode_plan(pattern, &plan))) return r;
            r = run(plan.get(), decoded, bytes);
        }
        // Done even if run failed: no plan wrote these buffers, so their content must not pass for
        // chunks.
        for (int shard : left_out) decoded->erase(shard);
        return r;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int ErasureCodeVaskel::decode_all(const std::set<int> &want_to_read, const std::map<int, ceph::bufferlist> &chunks,
                                  std::map<int, ceph::bufferlist> *decoded)
{
    bool all_there = true;
    for (int shard : want_to_read) all_there = all_there && chunks.count(shard);
    // Nothing to rebuild: the wanted chunks are handed on as they are, with neither a length check
    // nor a need for k of them.
    if (all_there) {
        for (int shard : want_to_read) (*decoded)[shard] = chunks.find(shard)->second;
        return 0;
    }
    if (chunks.empty()) return -EIO;
    const unsigned bytes = chunks.begin()->second.length();
    for (const auto &chunk : chunks)
        if (chunk.first < 0 || chunk.first >= g_.chunks() || chunk.second.length() != bytes) return -EINVAL;
    // run needs an entry for each chunk: those given keep their data, and the lost ones get a
    // fresh buffer for the plan to write.
    for (int shard = 0; shard < g_.chunks(); ++shard) {
        auto there = chunks.find(shard);
        ceph::bufferlist &piece = (*decoded)[shard];
        piece.clear();
        if (there != chunks.end())
            piece = there->second;
        else
            piece.push_back(aligned_buffer(bytes));
    }
    return decode_chunks(want_to_read, chunks, decoded);
}

// The chunk size given is ignored; the length comes from the chunks themselves.
int ErasureCodeVaskel::decode(const std::set<int> &want_to_read, const std::map<int, ceph::bufferlist> &chunks,
                              std::map<int, ceph::bufferlist> *decoded, int)
{
    try {
        return decode_all(want_to_read, chunks, decoded);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int ErasureCodeVaskel::decode_concat(const std::map<int, ceph::bufferlist> &chunks, ceph::bufferlist *decoded)
{
    try {
        std::set<int> want;
        for (int i = 0; i < g_.k; ++i) want.insert(g_.shard(i));
        std::map<int, ceph::bufferlist> pieces;
        if (int r = decode_all(want, chunks, &pieces)) return r;
        // Joined in logical order, which is the object's order, by moving the buffers rather than
        // copying them. The zero padding stays: a 10000-byte object in four 4096-byte chunks comes
        // back as 16384 bytes.
        for (int i = 0; i < g_.k; ++i) decoded->claim_append(pieces[g_.shard(i)]);
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

// *erasure_code is set only once init has succeeded, so a refused profile leaves the caller's
// pointer as it was.
int PluginVaskel::factory(const std::string &, ceph::ErasureCodeProfile &profile,
                          ceph::ErasureCodeInterfaceRef *erasure_code, std::ostream *ss)
{
    try {
        auto code = std::make_shared<ErasureCodeVaskel>();
        if (int r = code->init(profile, ss)) return r;
        *erasure_code = std::move(code);
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

}  // namespace vaskel_ceph
