// What codes both tools' segments: one of the library's engines behind one
// interface, chosen once per run. Unless a user names one, the choice is the
// plain API's own (chosen_gpu_engine): the gm engine on a GPU where it takes
// the geometry, the CPU engine everywhere else, so that a geometry is only
// ever refused by the rules of the engine that will run it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine_limits.h"

namespace vaskel_tool {

// Time an engine took, in a unit the type carries.
using EngineTime = std::chrono::duration<double>;

struct CodingGeometry {
    int k = 0, m = 0, w = 0, packetsize = 0;
};

class CodingEngine {
public:
    explicit CodingEngine(const CodingGeometry &g) : g_(g) {}
    virtual ~CodingEngine() = default;
    CodingEngine(const CodingEngine &) = delete;
    CodingEngine &operator=(const CodingEngine &) = delete;

    // Its name on the command line: "gm", "sm", "sssm" or "cpu".
    virtual const char *name() const = 0;
    // Segments are whole numbers of this many bytes of every device.
    virtual int64_t unit() const = 0;
    // Most bytes of every device one call takes.
    virtual int64_t max_call() const = 0;
    // Buffers of a segment's size it holds itself (staging), and bytes of
    // its own besides (a GPU context's slot buffers), for the memory budget.
    virtual int64_t own_buffers() const = 0;
    virtual int64_t own_bytes() const = 0;
    // Whether the segment buffers should be page-locked for its copies.
    virtual bool page_locked() const = 0;

    // Computes `size` bytes (whole stripes, at most max_call) of the m coding
    // devices from the k data devices; returns the time the engine took.
    virtual EngineTime encode(char *const *data, char *const *coding, int64_t size) = 0;
    // Rebuilds in place the devices `erasures` names (ids ended by -1) from
    // the others; returns the time the engine took, and throws Failure
    // when the survivors cannot rebuild them.
    virtual EngineTime decode(const std::vector<int> &erasures, char *const *data, char *const *coding, int64_t size) = 0;

    // decode on the bytes at `offset` of each of the k + m device buffers.
    EngineTime decode_at(const std::vector<int> &erasures, char *const *devices, int64_t offset, int64_t size);

protected:
    const CodingGeometry g_;
};

// The names a user may give, as the usage lines list them: "gm, sm, sssm or
// cpu"; and whether a text is one of them.
std::string engine_choices();
bool is_engine_name(const std::string &name);

// The engine called `name`, or the choice above when it is empty, for a run
// of `direction` over devices of size_per_split bytes that rebuilds `lost`
// of them. The run's bitmatrix is kept. Refuses (throws Failure) a named
// engine whose limits the geometry breaks.
std::unique_ptr<CodingEngine> make_coding_engine(const std::string &name, vaskel::Direction direction,
                                                 const CodingGeometry &g, int64_t size_per_split,
                                                 std::vector<int> bitmatrix, int64_t lost);

}  // namespace vaskel_tool
