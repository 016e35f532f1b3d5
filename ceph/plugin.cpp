// libec_vaskel.so's entry points, the two the registry's loader looks up.
#include "ceph_interface.h"
#include "erasure_code_vaskel.h"

#define VASKEL_CEPH_EXPORT __attribute__((visibility("default")))

namespace {
constexpr int major_of(const char *version)
{
    int major = 0;
    for (; *version >= '0' && *version <= '9'; ++version) major = major * 10 + (*version - '0');
    return major;
}
}  // namespace
static_assert(major_of(VASKEL_CEPH_VERSION) == VASKEL_CEPH_MAJOR,
              "the version the plugin answers is of the release whose interface it declares");

// The Ceph version whose interface the plugin was built and checked
// against; a host of any other version refuses to load it.
extern "C" VASKEL_CEPH_EXPORT const char *__erasure_code_version() { return VASKEL_CEPH_VERSION; }

extern "C" VASKEL_CEPH_EXPORT int __erasure_code_init(char *plugin_name, char *)
{
    auto *plugin = new (std::nothrow) vaskel_ceph::PluginVaskel();
    if (plugin == nullptr) return -ENOMEM;
    const int r = ceph::ErasureCodePluginRegistry::instance().add(plugin_name, plugin);
    if (r != 0) delete plugin;
    return r;
}
