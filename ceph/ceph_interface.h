// Ceph's erasure-code plugin interface, as the hosts of each release the
// plugin is built for (ceph-osd, ceph-mon, ceph-erasure-code-tool) call it.
// No package ships Ceph's own headers for it, so these are our declarations
// of its ABI, per release (VASKEL_CEPH_MAJOR, from the Ceph the build
// found); each layout the host relies on is asserted below, the slot order
// is checked against the installed Ceph's own plugin by the tests (and
// against its DWARF where ceph-base-dbg is installed), and the plugin
// answers only the Ceph version it was built against, so that another Ceph
// refuses it instead of calling into the wrong slots.
#pragma once

#if !defined(VASKEL_CEPH_MAJOR)
#error "VASKEL_CEPH_MAJOR: the Ceph release the plugin is built for"
#elif VASKEL_CEPH_MAJOR != 16 && VASKEL_CEPH_MAJOR != 18 && VASKEL_CEPH_MAJOR != 20
#error "no declarations of this Ceph release's plugin interface"
#endif

#include <rados/buffer.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The host's CRUSH map: only the call that adds a rule, exported by every
// host (libceph-common or ceph-osd itself).
class CrushWrapper {
public:
#if VASKEL_CEPH_MAJOR >= 20
    // num_failure_domains 0: one OSD in each of as many as the rule places.
    int add_simple_rule(std::string name, std::string root_name, std::string failure_domain_type,
                        int num_failure_domains, std::string device_class, std::string mode, int rule_type,
                        std::ostream *err);
#else
    int add_simple_rule(std::string name, std::string root_name, std::string failure_domain_type,
                        std::string device_class, std::string mode, int rule_type, std::ostream *err);
#endif
};

#if VASKEL_CEPH_MAJOR >= 20
// Ceph 20's shard containers as its hosts lay them out. The plugin only
// reads and fills those a host made: it never makes, copies or frees one.
struct shard_id_t {
    int8_t id;
};

template <size_t NumBitsV, typename KeyT>
class bitset_set {
public:
    struct const_iterator {
        const bitset_set *set;
        KeyT pos;
    };
    bool contains(int key) const
    {
        return key >= 0 && size_t(key) < NumBitsV && ((words[size_t(key) / 64] >> (key % 64)) & 1);
    }
    void insert(int key) { words[size_t(key) / 64] |= uint64_t(1) << (key % 64); }

    std::array<uint64_t, (NumBitsV + 63) / 64> words;
    const_iterator _end;
};
typedef bitset_set<128, shard_id_t> shard_id_set;

// A map with a slot per key, made by the host with room for every shard.
template <typename KeyT, typename ValueT, typename IntT = int8_t>
class mini_flat_map {
public:
    struct iterator {
        mini_flat_map *map;
        std::optional<std::pair<const KeyT &, ValueT &>> value;
        KeyT key;
    };
    struct const_iterator {
        const mini_flat_map *map;
        std::optional<std::pair<const KeyT &, const ValueT &>> value;
        KeyT key;
    };
    const ValueT *find(int key) const
    {
        return key >= 0 && size_t(key) < data.size() && data[size_t(key)] ? &*data[size_t(key)] : nullptr;
    }
    ValueT *find(int key)
    {
        return key >= 0 && size_t(key) < data.size() && data[size_t(key)] ? &*data[size_t(key)] : nullptr;
    }
    // Only the tests make one, with a slot for each of `slots` keys, to call
    // a plugin as a host does.
    explicit mini_flat_map(size_t slots)
        : data(slots), _end{this, std::nullopt, KeyT{int8_t(slots)}},
          _const_end{this, std::nullopt, KeyT{int8_t(slots)}}, _size(0)
    {
    }
    // False where the host made no room for the key.
    bool put(int key, ValueT value)
    {
        if (key < 0 || size_t(key) >= data.size()) return false;
        if (!data[size_t(key)]) ++_size;
        data[size_t(key)] = std::move(value);
        return true;
    }

    std::vector<std::optional<ValueT>> data;
    const iterator _end;
    const const_iterator _const_end;
    size_t _size;
};
template <typename T>
using shard_id_map = mini_flat_map<shard_id_t, T>;
#endif

namespace ceph {

typedef std::map<std::string, std::string> ErasureCodeProfile;

#if VASKEL_CEPH_MAJOR >= 20
// Ceph 20: each call also in shard containers, and the optimized path's.
class ErasureCodeInterface {
public:
    typedef uint64_t plugin_flags;

    virtual ~ErasureCodeInterface() {}
    virtual int init(ErasureCodeProfile &profile, std::ostream *ss) = 0;
    virtual const ErasureCodeProfile &get_profile() const = 0;
    virtual int create_rule(const std::string &name, CrushWrapper &crush, std::ostream *ss) const = 0;
    virtual unsigned int get_chunk_count() const = 0;
    virtual unsigned int get_data_chunk_count() const = 0;
    virtual unsigned int get_coding_chunk_count() const = 0;
    virtual int get_sub_chunk_count() = 0;
    virtual unsigned int get_chunk_size(unsigned int object_size) const = 0;
    virtual int minimum_to_decode(const shard_id_set &want_to_read, const shard_id_set &available,
                                  shard_id_set &minimum_set,
                                  mini_flat_map<shard_id_t, std::vector<std::pair<int, int>>> *minimum_sub_chunks) = 0;
    virtual int minimum_to_decode(const std::set<int> &want_to_read, const std::set<int> &available,
                                  std::map<int, std::vector<std::pair<int, int>>> *minimum) = 0;
    virtual int minimum_to_decode_with_cost(const shard_id_set &want_to_read, const shard_id_map<int> &available,
                                            shard_id_set *minimum) = 0;
    virtual int minimum_to_decode_with_cost(const std::set<int> &want_to_read, const std::map<int, int> &available,
                                            std::set<int> *minimum) = 0;
    virtual plugin_flags get_minimum_granularity() = 0;
    virtual int encode(const shard_id_set &want_to_encode, const bufferlist &in,
                       shard_id_map<bufferlist> *encoded) = 0;
    virtual int encode(const std::set<int> &want_to_encode, const bufferlist &in,
                       std::map<int, bufferlist> *encoded) = 0;
    virtual int encode_chunks(const std::set<int> &want_to_encode, std::map<int, bufferlist> *encoded) = 0;
    virtual int encode_chunks(const shard_id_map<bufferptr> &in, shard_id_map<bufferptr> &out) = 0;
    virtual void encode_delta(const bufferptr &old_data, const bufferptr &new_data, bufferptr *delta) = 0;
    virtual void apply_delta(const shard_id_map<bufferptr> &in, shard_id_map<bufferptr> &out) = 0;
    virtual int decode(const shard_id_set &want_to_read, const shard_id_map<bufferlist> &chunks,
                       shard_id_map<bufferlist> *decoded, int chunk_size) = 0;
    virtual int decode(const std::set<int> &want_to_read, const std::map<int, bufferlist> &chunks,
                       std::map<int, bufferlist> *decoded, int chunk_size) = 0;
    virtual int decode_chunks(const shard_id_set &want_to_read, shard_id_map<bufferptr> &in,
                              shard_id_map<bufferptr> &out) = 0;
    virtual int decode_chunks(const std::set<int> &want_to_read, const std::map<int, bufferlist> &chunks,
                              std::map<int, bufferlist> *decoded) = 0;
    virtual const std::vector<shard_id_t> &get_chunk_mapping() const = 0;
    virtual int decode_concat(const std::set<int> &want_to_read, const std::map<int, bufferlist> &chunks,
                              bufferlist *decoded) = 0;
    virtual int decode_concat(const std::map<int, bufferlist> &chunks, bufferlist *decoded) = 0;
    virtual plugin_flags get_supported_optimizations() const = 0;
    virtual std::string get_optimizations_flags_string() const = 0;
};
#else
// Ceph 16 and 18: the same slots.
class ErasureCodeInterface {
public:
    virtual ~ErasureCodeInterface() {}
    virtual int init(ErasureCodeProfile &profile, std::ostream *ss) = 0;
    virtual const ErasureCodeProfile &get_profile() const = 0;
    virtual int create_rule(const std::string &name, CrushWrapper &crush, std::ostream *ss) const = 0;
    virtual unsigned int get_chunk_count() const = 0;
    virtual unsigned int get_data_chunk_count() const = 0;
    virtual unsigned int get_coding_chunk_count() const = 0;
    virtual int get_sub_chunk_count() = 0;
    virtual unsigned int get_chunk_size(unsigned int object_size) const = 0;
    virtual int minimum_to_decode(const std::set<int> &want_to_read, const std::set<int> &available,
                                  std::map<int, std::vector<std::pair<int, int>>> *minimum) = 0;
    virtual int minimum_to_decode_with_cost(const std::set<int> &want_to_read, const std::map<int, int> &available,
                                            std::set<int> *minimum) = 0;
    virtual int encode(const std::set<int> &want_to_encode, const bufferlist &in,
                       std::map<int, bufferlist> *encoded) = 0;
    virtual int encode_chunks(const std::set<int> &want_to_encode, std::map<int, bufferlist> *encoded) = 0;
    virtual int decode(const std::set<int> &want_to_read, const std::map<int, bufferlist> &chunks,
                       std::map<int, bufferlist> *decoded, int chunk_size) = 0;
    virtual int decode_chunks(const std::set<int> &want_to_read, const std::map<int, bufferlist> &chunks,
                              std::map<int, bufferlist> *decoded) = 0;
    virtual const std::vector<int> &get_chunk_mapping() const = 0;
    virtual int decode_concat(const std::map<int, bufferlist> &chunks, bufferlist *decoded) = 0;
};
#endif

typedef std::shared_ptr<ErasureCodeInterface> ErasureCodeInterfaceRef;

class ErasureCodePlugin {
public:
    void *library = nullptr;  // set by the registry after __erasure_code_init

    ErasureCodePlugin() = default;
    virtual ~ErasureCodePlugin() {}
    virtual int factory(const std::string &directory, ErasureCodeProfile &profile,
                        ErasureCodeInterfaceRef *erasure_code, std::ostream *ss) = 0;
};

// The host's registry: a plugin only adds itself to the singleton.
class ErasureCodePluginRegistry {
public:
    static ErasureCodePluginRegistry singleton;
    static ErasureCodePluginRegistry &instance() { return singleton; }
    // Called by __erasure_code_init with the registry's lock held.
    int add(const std::string &name, ErasureCodePlugin *plugin);

private:
    alignas(8) unsigned char host_state_[96];  // its lock, flags and plugin map
};

}  // namespace ceph

// What the registry's loader looks up in a plugin.
extern "C" const char *__erasure_code_version();
extern "C" int __erasure_code_init(char *plugin_name, char *directory);

// The C structures behind CrushWrapper, for the one field a rule of an
// erasure-coded pool must have set until Ceph 18: the most chunks it places.
// 18 keeps the byte (deprecated_max_size) but nothing reads it, and its own
// plugins leave the rule as add_simple_rule made it.
namespace ceph_crush {

constexpr int kRuleTypeErasure = 3;  // pg_pool_t::TYPE_ERASURE

#if VASKEL_CEPH_MAJOR == 16
#define VASKEL_CEPH_RULE_MAX_SIZE 1
constexpr size_t kMapInWrapper = 384;  // CrushWrapper::crush, a crush_map *

struct RuleMask {
    uint8_t ruleset, type, min_size, max_size;
};
struct Rule {
    uint32_t len;
    RuleMask mask;
};
struct Map {
    void **buckets;
    Rule **rules;
    int32_t max_buckets;
    uint32_t max_rules;
};

static_assert(offsetof(Map, rules) == 8 && offsetof(Map, max_rules) == 20, "crush_map of Ceph 16");
static_assert(offsetof(Rule, mask) == 4 && offsetof(RuleMask, max_size) == 3, "crush_rule of Ceph 16");
#endif

}  // namespace ceph_crush

static_assert(sizeof(ceph::bufferlist) == 32, "the bufferlist of ceph::buffer::v15_2_0 is 32 bytes");
static_assert(sizeof(ceph::bufferptr) == 16, "the bufferptr of ceph::buffer::v15_2_0 is 16 bytes");
static_assert(sizeof(ceph::ErasureCodeInterface) == 8, "the interface is a vtable pointer only");
static_assert(sizeof(ceph::ErasureCodePlugin) == 16, "the registry writes library at offset 8");
#if VASKEL_CEPH_MAJOR >= 20
static_assert(sizeof(shard_id_set) == 32, "Ceph 20's shard_id_set");
static_assert(sizeof(shard_id_map<ceph::bufferptr>) == 112, "Ceph 20's shard_id_map");
static_assert(sizeof(std::optional<ceph::bufferptr>) == 24, "a slot of Ceph 20's shard_id_map");
#endif
