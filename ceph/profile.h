// The profile of a vaskel pool: its keys, their defaults and limits, and the
// chunk sizes they give, which are those of Ceph's jerasure plugin with
// technique cauchy_orig for the same k, m, w, packetsize and alignment.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace vaskel_ceph {

using Profile = std::map<std::string, std::string>;

struct Geometry {
    int k = 0, m = 0, w = 8, packetsize = 2048;
    bool per_chunk_alignment = false;
    std::vector<int> mapping;  // logical chunk -> shard; empty: the identity
    std::string crush_root, crush_failure_domain, crush_device_class;

    int chunks() const { return k + m; }
    // The shard of logical chunk i (data 0..k-1, coding k..k+m-1).
    int shard(int i) const { return mapping.empty() ? i : mapping[size_t(i)]; }
    // Bytes a chunk is a multiple of; a chunk is always whole stripes.
    uint64_t alignment() const;
    uint64_t stripe() const { return uint64_t(w) * uint64_t(packetsize); }
    // The chunk size of an object of object_size bytes.
    uint64_t chunk_size(uint64_t object_size) const;
};

// The packetsize of a profile that gives none: the one the plugin bench
// measures fastest for the geometry (not jerasure's 2048, whose shards
// only a profile that asks for packetsize=2048 gets). It is written into
// the profile, which the monitor stores, so that a pool keeps its layout
// whatever a later plugin's default.
int default_packetsize(int k, int m, int w);

// Reads a profile, writing the defaults it applies into it (the monitor
// stores what the plugin reports). 0, or -EINVAL with the reasons in ss.
int parse(Profile &profile, Geometry *geometry, std::ostream *ss);

}  // namespace vaskel_ceph
