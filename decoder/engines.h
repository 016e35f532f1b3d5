// What rebuilds lost bytes: one of the library's engines, called on a run of
// whole stripes of every device at a time, and the CPU coder that checks the
// parity of objects written without checksums.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coding_files.h"
#include "vaskel.h"

class DecodeEngine {
public:
    virtual ~DecodeEngine() = default;
    virtual const char *name() const = 0;
    // Whether the segment buffers should be page-locked for its copies.
    virtual bool page_locked() const = 0;
    // Segments are whole numbers of this many bytes per device.
    virtual int64_t unit() const = 0;
    // Most bytes per device of one call.
    virtual int64_t max_call() const = 0;
    // Memory of its own (a GPU context's stream slots) beside the segments'.
    virtual int64_t own_bytes() const = 0;
    // Rebuilds the devices `erasures` names (ids ended by -1) over `size`
    // bytes, a whole number of stripes, at `offset` of every device buffer;
    // throws Failure when they cannot be rebuilt. Returns the milliseconds of
    // the engine call.
    virtual double decode(const std::vector<int> &erasures, char *const *devices, int64_t offset, int64_t size) = 0;
};

// `name` as given on the command line, or empty for the machine's best: the
// gm engine on a GPU, the CPU engine where no GPU answers. Refuses (throws
// Failure) an engine that cannot take the geometry with `lost` pieces lost.
// Says on standard error which device and engine run.
std::unique_ptr<DecodeEngine> make_engine(const std::string &name, const vaskel_tool::Metadata &g,
                                          const std::vector<int> &bitmatrix, int lost);

// Encodes and decodes on the CPU engine, a few stripes or a segment at a
// time, for the parity checks and the cpu engine: plans are made once per
// erasure pattern and kept.
class StripeCoder {
public:
    StripeCoder(const vaskel_tool::Metadata &g, const std::vector<int> &bitmatrix);
    ~StripeCoder();
    StripeCoder(const StripeCoder &) = delete;
    StripeCoder &operator=(const StripeCoder &) = delete;

    // coding[i] = coding device i computed from data[0..k-1], `size` bytes.
    void encode(char *const *data, char *const *coding, int64_t size);
    // Rebuilds the erased devices (ids ended by -1) in place; false when the
    // survivors cannot determine them.
    bool decode(const std::vector<int> &erasures, char *const *data, char *const *coding, int64_t size);

private:
    vaskel_plan *plan_for(const std::vector<int> &erasures);  // the empty list encodes

    vaskel_tool::Metadata g_;
    std::vector<int> bitmatrix_;
    std::map<std::vector<int>, vaskel_plan *> plans_;
};
