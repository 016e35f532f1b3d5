// A host for erasure-code plugins outside Ceph's daemons, for the plugin
// bench and the tests: it loads libec_<name>.so as Ceph's registry does
// (dlopen, the version check, __erasure_code_init adding the plugin) and
// gives the plugins the Ceph context they log through.
#pragma once

#include <string>

#include "ceph_interface.h"

namespace vaskel_ceph_host {

// Makes a code of the plugin that profile["plugin"] names, from
// directory/libec_<plugin>.so. 0, or a negative errno with the reason in
// *error (the plugin's own message when it refused the profile).
int make_code(const std::string &directory, ceph::ErasureCodeProfile profile, ceph::ErasureCodeInterfaceRef *code,
              std::string *error);

// "k=4,m=2,plugin=isa" as a profile.
ceph::ErasureCodeProfile profile_of(const std::string &text);

}  // namespace vaskel_ceph_host
