#include "erasure_code_vaskel.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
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

// The chunks a call makes, as slices of one aligned buffer (or, past the
// 32 bits of a buffer's length, one buffer each).
class Slots {
public:
    Slots(size_t count, unsigned chunk) : chunk_(chunk)
    {
        if (uint64_t(count) * chunk <= UINT_MAX) buffer_ = aligned_buffer(unsigned(count * chunk));
    }
    ceph::bufferptr take(size_t slot)
    {
        if (!buffer_.have_raw()) return aligned_buffer(chunk_);
        return ceph::bufferptr(buffer_, unsigned(slot * chunk_), chunk_);
    }

private:
    unsigned chunk_;
    ceph::bufferptr buffer_;
};

}  // namespace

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
#if VASKEL_CEPH_MAJOR >= 20
        shard_mapping_.clear();
        for (int shard : g_.mapping) shard_mapping_.push_back(shard_id_t{int8_t(shard)});
#endif
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int ErasureCodeVaskel::create_rule(const std::string &name, CrushWrapper &crush, std::ostream *ss) const
{
    try {
#if VASKEL_CEPH_MAJOR >= 20
        const int rule = crush.add_simple_rule(name, g_.crush_root, g_.crush_failure_domain, 0, g_.crush_device_class,
                                               "indep", ceph_crush::kRuleTypeErasure, ss);
#else
        const int rule = crush.add_simple_rule(name, g_.crush_root, g_.crush_failure_domain, g_.crush_device_class,
                                               "indep", ceph_crush::kRuleTypeErasure, ss);
#endif
        if (rule < 0) return rule;
#ifdef VASKEL_CEPH_RULE_MAX_SIZE
        // The rule must place every chunk: its max_size is the chunk count
        // (add_simple_rule leaves 20).
        auto *map = *reinterpret_cast<ceph_crush::Map *const *>(reinterpret_cast<const char *>(&crush) +
                                                                 ceph_crush::kMapInWrapper);
        if (map == nullptr || unsigned(rule) >= map->max_rules || map->rules[rule] == nullptr) {
            if (ss) *ss << "rule " << name << " (" << rule << ") is not in the CRUSH map it was added to\n";
            return -EINVAL;
        }
        map->rules[rule]->mask.max_size = uint8_t(g_.chunks());
#endif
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

int ErasureCodeVaskel::run(const vaskel_plan *plan, std::map<int, ceph::bufferlist> *chunks, size_t bytes,
                           const std::vector<int> &left_out)
{
    std::vector<char *> devices(size_t(g_.chunks()), nullptr);
    char *any = nullptr;
    for (int i = 0; i < g_.chunks(); ++i) {
        auto chunk = chunks->find(g_.shard(i));
        if (chunk == chunks->end()) {
            if (std::find(left_out.begin(), left_out.end(), g_.shard(i)) == left_out.end()) return -EINVAL;
            continue;
        }
        if (chunk->second.length() != bytes) return -EINVAL;
        devices[size_t(i)] = any = chunk->second.c_str();  // contiguous, made so where it was not
    }
    if (bytes == 0) return 0;
    // A chunk left out is neither read nor written by the plan (it reads the
    // first k there, writes those it rebuilds), but every device needs an
    // address.
    for (char *&device : devices)
        if (device == nullptr) device = any;
    // On the OSD's own thread: the OSD runs many of these at once.
    return as_errno(vaskel_plan_run_threads(plan, devices.data(), devices.data() + g_.k, int64_t(bytes), 1));
}

int ErasureCodeVaskel::encode(const std::set<int> &want_to_encode, const ceph::bufferlist &in,
                              std::map<int, ceph::bufferlist> *encoded)
{
    try {
        const unsigned chunk = get_chunk_size(in.length());
        // A data chunk that is a whole, aligned slice of the object is that
        // slice; every other chunk (data copied or zero-padded, and the
        // coding) is a slice of one buffer. One allocation a call: chunks
        // allocated one by one are freed together, and a heap that then
        // gives their pages back to the system faults them in afresh on the
        // next call (bench/README.md: the plugin bench's 4 MiB encode rows).
        std::vector<ceph::bufferlist> slices(size_t(g_.k));
        std::vector<int> copied;
        for (int i = 0; i < g_.k; ++i) {
            const uint64_t begin = uint64_t(i) * chunk;
            if (begin + chunk <= in.length()) {
                slices[size_t(i)].substr_of(in, unsigned(begin), chunk);
                if (slices[size_t(i)].get_num_buffers() == 1 &&
                    slices[size_t(i)].front().is_aligned(kBufferAlign))
                    continue;
                slices[size_t(i)].clear();
            }
            copied.push_back(i);
        }
        Slots slots(copied.size() + size_t(g_.m), chunk);
        size_t slot = 0;
        for (int i : copied) {
            ceph::bufferptr piece = slots.take(slot++);
            const uint64_t begin = uint64_t(i) * chunk;
            const unsigned have = begin < in.length() ? unsigned(std::min<uint64_t>(chunk, in.length() - begin)) : 0;
            if (have > 0) in.begin(unsigned(begin)).copy(have, piece.c_str());
            piece.zero(have, chunk - have);
            slices[size_t(i)].push_back(std::move(piece));
        }
        for (int i = 0; i < g_.k; ++i) {
            ceph::bufferlist &piece = (*encoded)[g_.shard(i)];
            piece.clear();
            piece.claim_append(slices[size_t(i)]);
        }
        for (int i = g_.k; i < g_.chunks(); ++i) {
            ceph::bufferlist &piece = (*encoded)[g_.shard(i)];
            piece.clear();
            piece.push_back(slots.take(slot++));
        }
        if (int r = encode_chunks(want_to_encode, encoded)) return r;
        for (int shard = 0; shard < g_.chunks(); ++shard)
            if (!want_to_encode.count(shard)) encoded->erase(shard);
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int ErasureCodeVaskel::encode_chunks(const std::set<int> &, std::map<int, ceph::bufferlist> *encoded)
{
    try {
        auto first = encoded->find(g_.shard(0));
        if (first == encoded->end()) return -EINVAL;
        return run(encode_plan_.get(), encoded, first->second.length(), {});
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int ErasureCodeVaskel::decode_plan(const std::string &pattern, SharedPlan *plan)
{
    // The library's plan cache keeps every pattern's plan (and its code) for
    // the process, within its byte budget: each pattern is planned once.
    std::vector<int> erasures;
    for (int i = 0; i < g_.chunks(); ++i)
        if (pattern[size_t(i)]) erasures.push_back(i);
    erasures.push_back(-1);
    vaskel_plan *made = nullptr;
    const int status = vaskel_plan_decode(&made, g_.k, g_.m, g_.w, bitmatrix_.data(), erasures.data(), g_.packetsize);
    if (status != VASKEL_OK) return as_errno(status);
    plan->reset(made, PlanFree());
    return 0;
}

ErasureCodeVaskel::Rebuild ErasureCodeVaskel::rebuild(const std::set<int> &want_to_read,
                                                      const std::map<int, ceph::bufferlist> &chunks) const
{
    // A lost data chunk is rebuilt, and a wanted one; a lost coding chunk
    // neither wanted nor among the first k chunks (which the plan would
    // read) is left out: a degraded read gives k chunks and wants the data,
    // and rebuilding every coding chunk it did not read would cost up to m
    // times the work.
    Rebuild r;
    r.pattern.assign(size_t(g_.chunks()), '\0');
    for (int i = 0; i < g_.chunks(); ++i) {
        const int shard = g_.shard(i);
        if (chunks.count(shard)) {
            ++r.there;
        } else if (i < g_.k || want_to_read.count(shard) || r.there < g_.k) {
            r.pattern[size_t(i)] = 1;
            ++r.rebuilt;
        } else {
            r.left_out.push_back(shard);
        }
    }
    return r;
}

int ErasureCodeVaskel::decode_chunks(const std::set<int> &want_to_read, const std::map<int, ceph::bufferlist> &chunks,
                                     std::map<int, ceph::bufferlist> *decoded)
{
    try {
        if (chunks.empty()) return -EIO;
        // What is left out is not handed back.
        const Rebuild r = rebuild(want_to_read, chunks);
        if (r.there < g_.k) return -EIO;
        int status = 0;
        if (r.rebuilt > 0) {
            const unsigned bytes = chunks.begin()->second.length();
            if (bytes % g_.stripe() != 0) return -EINVAL;
            SharedPlan plan;
            if ((status = decode_plan(r.pattern, &plan))) return status;
            status = run(plan.get(), decoded, bytes, r.left_out);
        }
        for (int shard : r.left_out) decoded->erase(shard);
        return status;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int ErasureCodeVaskel::decode_all(const std::set<int> &want_to_read, const std::map<int, ceph::bufferlist> &chunks,
                                  std::map<int, ceph::bufferlist> *decoded)
{
    bool all_there = true;
    for (int shard : want_to_read) all_there = all_there && chunks.count(shard);
    if (all_there) {
        for (int shard : want_to_read) (*decoded)[shard] = chunks.find(shard)->second;
        return 0;
    }
    if (chunks.empty()) return -EIO;
    const unsigned bytes = chunks.begin()->second.length();
    for (const auto &chunk : chunks)
        if (chunk.first < 0 || chunk.first >= g_.chunks() || chunk.second.length() != bytes) return -EINVAL;
    const Rebuild r = rebuild(want_to_read, chunks);
    if (r.there < g_.k) return -EIO;
    // The chunks rebuilt are slices of one buffer, as an encode's are.
    Slots slots(size_t(r.rebuilt), bytes);
    size_t slot = 0;
    for (int i = 0; i < g_.chunks(); ++i) {
        const int shard = g_.shard(i);
        auto there = chunks.find(shard);
        if (there == chunks.end() && !r.pattern[size_t(i)]) continue;  // left out
        ceph::bufferlist &piece = (*decoded)[shard];
        piece.clear();
        if (there != chunks.end())
            piece = there->second;
        else
            piece.push_back(slots.take(slot++));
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
        for (int i = 0; i < g_.k; ++i) decoded->claim_append(pieces[g_.shard(i)]);
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

#if VASKEL_CEPH_MAJOR >= 20
namespace {

std::set<int> set_of(const shard_id_set &shards, int count)
{
    std::set<int> out;
    for (int shard = 0; shard < count; ++shard)
        if (shards.contains(shard)) out.insert(shard);
    return out;
}

template <typename T>
std::map<int, ceph::bufferlist> lists_of(const shard_id_map<T> &chunks)
{
    std::map<int, ceph::bufferlist> out;
    for (size_t shard = 0; shard < chunks.data.size(); ++shard)
        if (chunks.data[shard]) out[int(shard)].append(*chunks.data[shard]);
    return out;
}

// Puts each list into the host's map; -EINVAL where it has no room for one.
int put_all(std::map<int, ceph::bufferlist> &lists, shard_id_map<ceph::bufferlist> *out)
{
    for (auto &list : lists)
        if (!out->put(list.first, std::move(list.second))) return -EINVAL;
    return 0;
}

}  // namespace

int ErasureCodeVaskel::minimum_to_decode(const shard_id_set &want_to_read, const shard_id_set &available,
                                         shard_id_set &minimum_set,
                                         mini_flat_map<shard_id_t, std::vector<std::pair<int, int>>> *minimum_sub_chunks)
{
    try {
        std::set<int> shards;
        if (int r = minimum(set_of(want_to_read, g_.chunks()), set_of(available, g_.chunks()), &shards)) return r;
        for (int shard : shards) {
            minimum_set.insert(shard);
            if (minimum_sub_chunks && !minimum_sub_chunks->put(shard, {{0, get_sub_chunk_count()}})) return -EINVAL;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int ErasureCodeVaskel::minimum_to_decode_with_cost(const shard_id_set &want_to_read, const shard_id_map<int> &available,
                                                   shard_id_set *minimum)
{
    try {
        std::set<int> there, shards;
        for (size_t shard = 0; shard < available.data.size(); ++shard)
            if (available.data[shard]) there.insert(int(shard));
        if (int r = this->minimum(set_of(want_to_read, g_.chunks()), there, &shards)) return r;
        for (int shard : shards) minimum->insert(shard);
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int ErasureCodeVaskel::encode(const shard_id_set &want_to_encode, const ceph::bufferlist &in,
                              shard_id_map<ceph::bufferlist> *encoded)
{
    try {
        std::map<int, ceph::bufferlist> lists;
        if (int r = encode(set_of(want_to_encode, g_.chunks()), in, &lists)) return r;
        return put_all(lists, encoded);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int ErasureCodeVaskel::encode_chunks(const shard_id_map<ceph::bufferptr> &in, shard_id_map<ceph::bufferptr> &out)
{
    try {
        // The data from in, the coding into out's buffers (and scratch for
        // any coding chunk it has none for).
        const ceph::bufferptr *first = in.find(g_.shard(0));
        if (first == nullptr) return -EINVAL;
        const unsigned bytes = first->length();
        std::map<int, ceph::bufferlist> chunks;
        std::vector<int> missing;
        for (int i = 0; i < g_.chunks(); ++i) {
            const ceph::bufferptr *given = i < g_.k ? in.find(g_.shard(i)) : out.find(g_.shard(i));
            if (given == nullptr && i < g_.k) return -EINVAL;
            if (given == nullptr)
                missing.push_back(g_.shard(i));
            else
                chunks[g_.shard(i)].append(*given);
        }
        Slots slots(missing.size(), bytes);
        for (size_t slot = 0; slot < missing.size(); ++slot) chunks[missing[slot]].push_back(slots.take(slot));
        return run(encode_plan_.get(), &chunks, bytes, {});
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

void ErasureCodeVaskel::encode_delta(const ceph::bufferptr &old_data, const ceph::bufferptr &new_data,
                                     ceph::bufferptr *delta)
{
    // The code is linear over GF(2): a chunk's change is the XOR of its
    // old and new bytes.
    if (old_data.length() != new_data.length()) {
        *delta = ceph::bufferptr();
        return;
    }
    if (delta->length() != old_data.length()) *delta = aligned_buffer(old_data.length());
    const char *a = old_data.c_str(), *b = new_data.c_str();
    char *d = delta->c_str();
    for (unsigned i = 0; i < old_data.length(); ++i) d[i] = char(a[i] ^ b[i]);
}

void ErasureCodeVaskel::apply_delta(const shard_id_map<ceph::bufferptr> &in, shard_id_map<ceph::bufferptr> &out)
{
    // in holds the deltas of data chunks and the coding chunks they apply
    // to; each of those is written, updated, to out under its key. The code
    // is linear over GF(2), so each delta's coding is XORed onto the coding
    // chunks in place by its data chunk's update plan, which reads only the
    // delta and the coding chunks (a data chunk without a delta costs
    // nothing).
    try {
        unsigned bytes = 0;
        for (const auto &slot : in.data)
            if (slot) bytes = slot->length();
        if (bytes == 0 || bytes % g_.stripe() != 0) return;
        // Every plan first, so a refusal writes nothing.
        std::vector<std::pair<const char *, SharedPlan>> updates;
        for (int i = 0; i < g_.k; ++i) {
            const ceph::bufferptr *delta = in.find(g_.shard(i));
            if (delta == nullptr || delta->length() != bytes) continue;
            vaskel_plan *made = nullptr;
            if (vaskel_plan_update(&made, g_.k, g_.m, g_.w, bitmatrix_.data(), i, g_.packetsize) != VASKEL_OK) return;
            updates.emplace_back(delta->c_str(), SharedPlan(made, PlanFree()));
        }
        // The old coding chunks into out's buffers, updated there; a coding
        // chunk in out alone is its old bytes, updated in place (as Ceph's
        // own plugins take it); scratch stands in for one not asked for.
        Slots slots(size_t(g_.m), bytes);
        std::vector<ceph::bufferptr> scratch;
        std::vector<char *> coding(size_t(g_.m));
        for (int i = g_.k; i < g_.chunks(); ++i) {
            const ceph::bufferptr *old_parity = in.find(g_.shard(i));
            ceph::bufferptr *parity = out.find(g_.shard(i));
            if (parity != nullptr && parity->length() == bytes &&
                (old_parity == nullptr || old_parity->length() == bytes)) {
                if (old_parity != nullptr && parity->c_str() != old_parity->c_str())
                    std::memmove(parity->c_str(), old_parity->c_str(), bytes);
                coding[size_t(i - g_.k)] = parity->c_str();
            } else {
                scratch.push_back(slots.take(size_t(i - g_.k)));
                scratch.back().zero();
                coding[size_t(i - g_.k)] = scratch.back().c_str();
            }
        }
        for (const auto &update : updates)
            if (vaskel_plan_run_update(update.second.get(), update.first, coding.data(), int64_t(bytes), 0,
                                       int64_t(bytes), 1) != VASKEL_OK)
                return;
    } catch (const std::bad_alloc &) {
        return;
    }
}

int ErasureCodeVaskel::decode(const shard_id_set &want_to_read, const shard_id_map<ceph::bufferlist> &chunks,
                              shard_id_map<ceph::bufferlist> *decoded, int)
{
    try {
        std::map<int, ceph::bufferlist> lists;
        if (int r = decode_all(set_of(want_to_read, g_.chunks()), lists_of(chunks), &lists)) return r;
        return put_all(lists, decoded);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int ErasureCodeVaskel::decode_chunks(const shard_id_set &want_to_read, shard_id_map<ceph::bufferptr> &in,
                                     shard_id_map<ceph::bufferptr> &out)
{
    try {
        // The chunks there from in; those rebuilt into out's buffers, or
        // scratch for a lost one out has none for.
        const std::set<int> want = set_of(want_to_read, g_.chunks());
        const std::map<int, ceph::bufferlist> there = lists_of(in);
        if (there.empty()) return -EIO;
        const Rebuild r = rebuild(want, there);
        if (r.there < g_.k) return -EIO;
        const unsigned bytes = there.begin()->second.length();
        std::map<int, ceph::bufferlist> chunks = there;
        std::vector<int> missing;
        for (int i = 0; i < g_.chunks(); ++i) {
            if (!r.pattern[size_t(i)]) continue;
            const int shard = g_.shard(i);
            if (const ceph::bufferptr *given = out.find(shard))
                chunks[shard].append(*given);
            else if (want.count(shard))
                return -EINVAL;  // wanted, and nowhere to put it
            else
                missing.push_back(shard);
        }
        if (r.rebuilt == 0) return 0;
        if (bytes % g_.stripe() != 0) return -EINVAL;
        Slots slots(missing.size(), bytes);
        for (size_t slot = 0; slot < missing.size(); ++slot) chunks[missing[slot]].push_back(slots.take(slot));
        SharedPlan plan;
        if (int status = decode_plan(r.pattern, &plan)) return status;
        return run(plan.get(), &chunks, bytes, r.left_out);
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

int ErasureCodeVaskel::decode_concat(const std::set<int> &want_to_read, const std::map<int, ceph::bufferlist> &chunks,
                                     ceph::bufferlist *decoded)
{
    try {
        std::map<int, ceph::bufferlist> pieces;
        if (int r = decode_all(want_to_read, chunks, &pieces)) return r;
        for (int i = 0; i < g_.k; ++i)
            if (want_to_read.count(g_.shard(i))) decoded->claim_append(pieces[g_.shard(i)]);
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}
#endif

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
