// The erasure code of a vaskel pool: Cauchy Reed-Solomon in bitmatrix form
// on the CPU engine's plans, coding on the calling thread. An OSD makes one
// instance per placement group and calls each from all of its threads at
// once: the encode plan never changes, and decode plans are kept per
// geometry and erasure pattern for the whole process (behind a lock taken
// only to look one up or add one), so that a hundred placement groups share
// them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ceph_interface.h"
#include "profile.h"
#include "vaskel.h"

namespace vaskel_ceph {

struct PlanFree {
    void operator()(vaskel_plan *plan) const { vaskel_plan_free(plan); }
};
using SharedPlan = std::shared_ptr<const vaskel_plan>;

class ErasureCodeVaskel final : public ceph::ErasureCodeInterface {
public:
    static constexpr unsigned kBufferAlign = 32;  // Ceph's SIMD_ALIGN

    int init(ceph::ErasureCodeProfile &profile, std::ostream *ss) override;
    const ceph::ErasureCodeProfile &get_profile() const override { return profile_; }
    int create_rule(const std::string &name, CrushWrapper &crush, std::ostream *ss) const override;
    unsigned int get_chunk_count() const override { return unsigned(g_.chunks()); }
    unsigned int get_data_chunk_count() const override { return unsigned(g_.k); }
    unsigned int get_coding_chunk_count() const override { return unsigned(g_.m); }
    int get_sub_chunk_count() override { return 1; }
    unsigned int get_chunk_size(unsigned int object_size) const override;
    int minimum_to_decode(const std::set<int> &want_to_read, const std::set<int> &available,
                          std::map<int, std::vector<std::pair<int, int>>> *minimum) override;
    int minimum_to_decode_with_cost(const std::set<int> &want_to_read, const std::map<int, int> &available,
                                    std::set<int> *minimum) override;
    int encode(const std::set<int> &want_to_encode, const ceph::bufferlist &in,
               std::map<int, ceph::bufferlist> *encoded) override;
    int encode_chunks(const std::set<int> &want_to_encode, std::map<int, ceph::bufferlist> *encoded) override;
    int decode(const std::set<int> &want_to_read, const std::map<int, ceph::bufferlist> &chunks,
               std::map<int, ceph::bufferlist> *decoded, int chunk_size) override;
    int decode_chunks(const std::set<int> &want_to_read, const std::map<int, ceph::bufferlist> &chunks,
                      std::map<int, ceph::bufferlist> *decoded) override;
    int decode_concat(const std::map<int, ceph::bufferlist> &chunks, ceph::bufferlist *decoded) override;
#if VASKEL_CEPH_MAJOR >= 20
    // The same calls in shard containers, and the optimized path's flags
    // whose contracts the code meets: systematic chunks in mapping order
    // (partial read); coding of each w-packet block from the same block of
    // every data chunk (partial write, at that granularity); zeros code to
    // zeros; parity deltas. Not zero padding (a zero-length chunk is
    // refused), and so not the optimized path itself, which a pool then
    // does not take.
    int minimum_to_decode(const shard_id_set &want_to_read, const shard_id_set &available, shard_id_set &minimum_set,
                          mini_flat_map<shard_id_t, std::vector<std::pair<int, int>>> *minimum_sub_chunks) override;
    int minimum_to_decode_with_cost(const shard_id_set &want_to_read, const shard_id_map<int> &available,
                                    shard_id_set *minimum) override;
    plugin_flags get_minimum_granularity() override { return g_.stripe(); }
    int encode(const shard_id_set &want_to_encode, const ceph::bufferlist &in,
               shard_id_map<ceph::bufferlist> *encoded) override;
    int encode_chunks(const shard_id_map<ceph::bufferptr> &in, shard_id_map<ceph::bufferptr> &out) override;
    void encode_delta(const ceph::bufferptr &old_data, const ceph::bufferptr &new_data,
                      ceph::bufferptr *delta) override;
    void apply_delta(const shard_id_map<ceph::bufferptr> &in, shard_id_map<ceph::bufferptr> &out) override;
    int decode(const shard_id_set &want_to_read, const shard_id_map<ceph::bufferlist> &chunks,
               shard_id_map<ceph::bufferlist> *decoded, int chunk_size) override;
    int decode_chunks(const shard_id_set &want_to_read, shard_id_map<ceph::bufferptr> &in,
                      shard_id_map<ceph::bufferptr> &out) override;
    const std::vector<shard_id_t> &get_chunk_mapping() const override { return shard_mapping_; }
    int decode_concat(const std::set<int> &want_to_read, const std::map<int, ceph::bufferlist> &chunks,
                      ceph::bufferlist *decoded) override;
    static constexpr plugin_flags kPartialRead = 1 << 0, kPartialWrite = 1 << 1, kZeroInZeroOut = 1 << 2,
                                  kParityDelta = 1 << 4;
    plugin_flags get_supported_optimizations() const override
    {
        return kPartialRead | kPartialWrite | kZeroInZeroOut | kParityDelta;
    }
    // Ceph's names of those flags, in bit order.
    std::string get_optimizations_flags_string() const override
    {
        return "partialread,partialwrite,zeroinout,paritydelta";
    }
#else
    const std::vector<int> &get_chunk_mapping() const override { return g_.mapping; }
#endif

private:
    // Which logical chunks a decode rebuilds (pattern: one flag each), and
    // the lost shards it leaves out.
    struct Rebuild {
        std::string pattern;
        std::vector<int> left_out;
        int there = 0, rebuilt = 0;
    };
    Rebuild rebuild(const std::set<int> &want_to_read, const std::map<int, ceph::bufferlist> &chunks) const;
    int minimum(const std::set<int> &want_to_read, const std::set<int> &available, std::set<int> *minimum) const;
    int decode_all(const std::set<int> &want_to_read, const std::map<int, ceph::bufferlist> &chunks,
                   std::map<int, ceph::bufferlist> *decoded);
    int decode_plan(const std::string &pattern, SharedPlan *plan);
    int run(const vaskel_plan *plan, std::map<int, ceph::bufferlist> *chunks, size_t bytes,
            const std::vector<int> &left_out);

#if VASKEL_CEPH_MAJOR >= 20
    std::vector<shard_id_t> shard_mapping_;
#endif
    Geometry g_;
    ceph::ErasureCodeProfile profile_;
    std::vector<int> bitmatrix_;
    SharedPlan encode_plan_;
};

// The plugin the registry holds: it makes one code per pool profile.
class PluginVaskel final : public ceph::ErasureCodePlugin {
public:
    int factory(const std::string &directory, ceph::ErasureCodeProfile &profile,
                ceph::ErasureCodeInterfaceRef *erasure_code, std::ostream *ss) override;
};

}  // namespace vaskel_ceph
