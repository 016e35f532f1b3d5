// CPU engine plans: a bitmatrix (and an erasure pattern) turned once into an
// XOR program over the packets of one stripe, then run over any number of
// stripes, by any number of threads at once (a plan never changes).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "program.h"

namespace vaskel {
namespace cpu_engine {

struct Plan {
    int k = 0, m = 0, w = 0, packetsize = 0;
    bool decoding = false;
    std::vector<int> source_devices;  // the k device ids read, in row order
    std::vector<int> output_devices;  // the device ids written, in row order
    Program program;
    size_t window = 0;       // bytes of each packet one pass of the program covers
    size_t plain_xors = 0;   // XORs of the one-XOR-per-set-bit program

    int64_t stripe() const { return int64_t(w) * packetsize; }
};

using PlanPtr = std::shared_ptr<const Plan>;

// The bitmatrix as 0/1 bytes: Jerasure counts any non-zero entry as set.
std::vector<uint8_t> bits_of(const int *matrix, size_t entries);

// The checks of every CPU engine call, as statuses of vaskel.h: k, m
// positive, w in 1..32, packetsize a positive multiple of 8, the bitmatrix
// within 2^31 bytes.
int check_geometry(int k, int m, int w, int packetsize);

// Status; *plan set on success only. The bitmatrix is read, not kept.
int make_encode_plan(PlanPtr *plan, int k, int m, int w, const int *bitmatrix, int packetsize);
int make_decode_plan(PlanPtr *plan, int k, int m, int w, const int *bitmatrix, const int *erasures,
                     int packetsize);

// As above, from the cache of recent plans when the same call was planned
// before.
int cached_encode_plan(PlanPtr *plan, int k, int m, int w, const int *bitmatrix, int packetsize);
int cached_decode_plan(PlanPtr *plan, int k, int m, int w, const int *bitmatrix, const int *erasures,
                       int packetsize);

// The buffers and size a run of the plan needs: every one of the k + m
// buffers given, size a whole number of stripes. Status.
int check_run(const Plan &plan, char **data_ptrs, char **coding_ptrs, int64_t size);

// Encodes, or rebuilds the plan's lost devices, on buffers of size bytes per
// device; refuses what check_run refuses, with nothing written. threads: at
// most that many, the calling one included; 0 follows set_threads.
int run_plan(const Plan &plan, char **data_ptrs, char **coding_ptrs, int64_t size, int threads = 0);

// Threads a run may use; 0 is every core the process may run on. Status.
int set_threads(int threads);

}  // namespace cpu_engine
}  // namespace vaskel
