// A host for erasure-code plugins outside Ceph's daemons, for the plugin
// bench and the tests: it loads libec_<name>.so as Ceph's registry does
// (dlopen, the version check, __erasure_code_init adding the plugin) and
// gives the plugins the Ceph context they log through.
#pragma once

#include <string>
#include <vector>

#include "ceph_interface.h"

namespace vaskel_ceph_host {

// Makes a code of the plugin that profile["plugin"] names, from
// directory/libec_<plugin>.so. 0, or a negative errno with the reason in
// *error (the plugin's own message when it refused the profile).
int make_code(const std::string &directory, ceph::ErasureCodeProfile profile, ceph::ErasureCodeInterfaceRef *code,
              std::string *error);

// The code's chunk mapping as shard numbers (Ceph 20 keeps them as bytes).
inline std::vector<int> chunk_mapping(const ceph::ErasureCodeInterface &code)
{
    std::vector<int> mapping;
    for (const auto &shard : code.get_chunk_mapping()) {
#if VASKEL_CEPH_MAJOR >= 20
        mapping.push_back(shard.id);
#else
        mapping.push_back(shard);
#endif
    }
    return mapping;
}

// "k=4,m=2,plugin=isa" as a profile.
ceph::ErasureCodeProfile profile_of(const std::string &text);

}  // namespace vaskel_ceph_host
