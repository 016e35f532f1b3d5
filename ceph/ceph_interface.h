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
#elif VASKEL_CEPH_MAJOR != 16 && VASKEL_CEPH_MAJOR != 18
#error "no declarations of this Ceph release's plugin interface"
#endif

#include <rados/buffer.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The host's CRUSH map: only the call that adds a rule, exported by every
// host (libceph-common or ceph-osd itself).
class CrushWrapper {
public:
    int add_simple_rule(std::string name, std::string root_name, std::string failure_domain_type,
                        std::string device_class, std::string mode, int rule_type, std::ostream *err);
};

namespace ceph {

typedef std::map<std::string, std::string> ErasureCodeProfile;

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
