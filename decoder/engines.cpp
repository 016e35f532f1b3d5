/*
 * Rebuilds lost pieces through one decode interface with two back ends: GPU decoders chosen from a
 * table, or a CPU coder that runs cached plans. make_engine picks the back end and turns down an
 * unsuitable GPU geometry before any data is touched. Each decode call then shifts the device
 * pointers to the segment's offset, times the library call and returns milliseconds, or throws
 * when the pieces cannot be rebuilt. Both back ends take k data pointers followed by m coding
 * pointers in one array. The CPU path goes through StripeCoder, which also encodes and owns its
 * plans until it is destroyed.
 */
#include "engines.h"

#include <cinttypes>
#include <cstdio>

#include "engine_limits.h"
#include "erasure_list.h"
#include "fail.h"
#include "stopwatch.h"

using vaskel_tool::Metadata;
using vaskel_tool::raise_failure;

namespace {

// Pointers to `offset` of every device, the way the engines take them.
std::vector<char *> at_offset(char *const *devices, int n, int64_t offset)
{
    // A fresh array, so the caller's own pointers stay at the start of their buffers for the next
    // segment.
    std::vector<char *> p(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) p[size_t(i)] = devices[i] + offset;
    return p;
}

vaskel::CallGeometry call_geometry(const Metadata &g, int64_t size)
{
    return {g.k, g.m, g.w, g.packetsize, size};
}

using GpuDecoder = int (*)(int, int, int, int *, int, int *, char **, char **, int, int);

// A GPU engine, on a GPU or on the CPU device that stands in for one. Its
// calls take 32-bit sizes and stream whole chunks through four stream
// slots. The context is made at the first call, on the thread that makes
// them all.
class GpuEngine : public DecodeEngine {
public:
    // Touches no GPU: the bitmatrix is copied, as the context that needs it is made only in the
    // first decode.
    GpuEngine(vaskel::Engine engine, GpuDecoder decoder, const Metadata &g, const std::vector<int> &bitmatrix)
        : engine_(engine), decoder_(decoder), g_(g), bitmatrix_(bitmatrix)
    {
    }
    ~GpuEngine() override
    {
        // Without a completed first call there is no context to clean up or device to reset. A
        // failed reset is only printed, since a destructor must not throw.
        if (!started_) return;
        vaskel_cuda_cleanup();
        if (vaskel_cuda_device_reset() != 0) std::fprintf(stderr, "Unable to reset GPU device 0\n");
    }
    const char *name() const override { return vaskel::engine_name(engine_); }
    bool page_locked() const override { return true; }
    int64_t unit() const override { return chunk(); }
    int64_t max_call() const override
    {
        return vaskel::largest_gpu_call(vaskel::Direction::decode, g_.k, g_.m, g_.w, g_.packetsize);
    }
    // The cast comes first so that the whole product is 64-bit. With k 4, m 2 and four slots it is
    // 4 * 6 = 24 chunks.
    int64_t own_bytes() const override { return int64_t(vaskel::kStreamSlots) * (g_.k + g_.m) * chunk(); }
    double decode(const std::vector<int> &erasures, char *const *devices, int64_t offset, int64_t size) override
    {
        // Asked again on each call, now with the real size and this call's erasure count, and
        // before the context is made or a buffer changed.
        if (const auto refusal =
                vaskel::can_decode(engine_, call_geometry(g_, size), vaskel::read_erasures(g_.k, g_.m, erasures.data()).count))
            raise_failure("The %s engine cannot decode k %d, m %d, w %d, packetsize %d: %s. Use gm.", name(), g_.k,
                          g_.m, g_.w, g_.packetsize, refusal->reason.c_str());
        if (!started_) {
            if (vaskel_cuda_set_device(0) != 0) raise_failure("Unable to select GPU device 0");
            vaskel_cuda_init(g_.k, g_.m, g_.w, g_.packetsize, bitmatrix_.data());
            started_ = true;
        }
        std::vector<char *> p = at_offset(devices, g_.k + g_.m, offset);
        // The decoder takes a non-const list, so it gets a copy and the caller's stays as it was.
        std::vector<int> list = erasures;
        // Started after the context is set up, so the first call's time does not include that
        // cost.
        Stopwatch watch;
        watch.start();
        // The coding pointers begin k entries into the same array. size must fit an int, as the
        // cast narrows it.
        const int status = decoder_(g_.k, g_.m, g_.w, bitmatrix_.data(), 0, list.data(), p.data(), p.data() + g_.k,
                                    static_cast<int>(size), g_.packetsize);
        watch.stop();
        const double ms = watch.seconds() * 1000;
        if (status != 0) raise_failure("The %s decoder could not rebuild the lost pieces from the survivors", name());
        return ms;
    }

private:
    int64_t chunk() const { return vaskel::chunk_bytes(g_.w, g_.packetsize); }

    vaskel::Engine engine_;
    GpuDecoder decoder_;
    Metadata g_;
    std::vector<int> bitmatrix_;
    bool started_ = false;
};

class CpuEngine : public DecodeEngine {
public:
    CpuEngine(const Metadata &g, const std::vector<int> &bitmatrix) : g_(g), coder_(g, bitmatrix) {}
    const char *name() const override { return "cpu"; }
    bool page_locked() const override { return false; }
    // One stripe's share of a device: w 8 and packetsize 1024 give 8192 bytes.
    int64_t unit() const override { return int64_t(g_.w) * g_.packetsize; }
    int64_t max_call() const override { return INT64_MAX; }
    int64_t own_bytes() const override { return 0; }
    double decode(const std::vector<int> &erasures, char *const *devices, int64_t offset, int64_t size) override
    {
        std::vector<char *> p = at_offset(devices, g_.k + g_.m, offset);
        Stopwatch watch;
        watch.start();
        // The first call for an erasure pattern also makes its plan, and that time is counted
        // here.
        const bool rebuilt = coder_.decode(erasures, p.data(), p.data() + g_.k, size);
        watch.stop();
        const double ms = watch.seconds() * 1000;
        if (!rebuilt) raise_failure("The cpu decoder could not rebuild the lost pieces from the survivors");
        return ms;
    }

private:
    Metadata g_;
    StripeCoder coder_;
};

}  // namespace

std::unique_ptr<DecodeEngine> make_engine(const std::string &name, const Metadata &g, const std::vector<int> &bitmatrix,
                                          int lost)
{
    const bool gpu = vaskel_cuda_uses_gpu() != 0;
    const std::string chosen = !name.empty() ? name : gpu ? "gm" : "cpu";
    std::unique_ptr<DecodeEngine> engine;
    if (chosen == "cpu") {
        engine = std::make_unique<CpuEngine>(g, bitmatrix);
    } else {
        const vaskel::Engine which = *vaskel::engine_named(chosen);
        // No segment size is known yet, so 0 is passed; GpuEngine::decode repeats the check with
        // the real one.
        if (const auto refusal = vaskel::can_decode(which, call_geometry(g, 0), lost))
            raise_failure("The %s engine cannot decode k %d, m %d, w %d, packetsize %d: %s. Use gm.", chosen.c_str(),
                          g.k, g.m, g.w, g.packetsize, refusal->reason.c_str());
        // Indexed by the engine's enum value, so the order here must follow the enumerators of
        // vaskel::Engine.
        const GpuDecoder decoders[] = {vaskel_cuda_gm_bitmatrix_decode, vaskel_cuda_sm_bitmatrix_decode,
                                       vaskel_cuda_sssm_bitmatrix_decode};
        engine = std::make_unique<GpuEngine>(which, decoders[int(which)], g, bitmatrix);
    }
    std::fprintf(stderr, "vaskelDecoder: decoding on %s, %s engine\n", vaskel_device_name(), engine->name());
    return engine;
}

StripeCoder::StripeCoder(const Metadata &g, const std::vector<int> &bitmatrix) : g_(g), bitmatrix_(bitmatrix) {}

StripeCoder::~StripeCoder()
{
    // The map is the sole owner of the plans; copying a coder is deleted, so no plan is freed by
    // two of them.
    for (auto &entry : plans_) vaskel_plan_free(entry.second);
}

vaskel_plan *StripeCoder::plan_for(const std::vector<int> &erasures)
{
    // A reference into the map: a new pattern gets a null entry, which the library then fills in
    // place through &plan. Keys compare element by element, so {1, 3, -1} and {3, 1, -1} hold
    // separate plans. The map changes without a lock, so one coder serves one thread at a time.
    vaskel_plan *&plan = plans_[erasures];
    if (plan != nullptr) return plan;
    const int status = erasures.empty()
                           ? vaskel_plan_encode(&plan, g_.k, g_.m, g_.w, bitmatrix_.data(), g_.packetsize)
                           : vaskel_plan_decode(&plan, g_.k, g_.m, g_.w, bitmatrix_.data(), erasures.data(),
                                                g_.packetsize);
    // These two statuses concern the erasure pattern and become decode's false; any other error
    // throws.
    if (status == VASKEL_ERR_SINGULAR || status == VASKEL_ERR_ERASURES) return nullptr;
    if (status != 0) raise_failure("The CPU engine cannot plan k %d, m %d, w %d, packetsize %d: %s", g_.k, g_.m, g_.w,
                                   g_.packetsize, vaskel_strerror(status));
    return plan;
}

void StripeCoder::encode(char *const *data, char *const *coding, int64_t size)
{
    vaskel_plan *plan = plan_for({});
    std::vector<char *> d(data, data + g_.k), c(coding, coding + g_.m);
    const int status = vaskel_plan_run(plan, d.data(), c.data(), size);
    if (status != 0) raise_failure("The CPU engine could not encode: %s", vaskel_strerror(status));
}

bool StripeCoder::decode(const std::vector<int> &erasures, char *const *data, char *const *coding, int64_t size)
{
    vaskel_plan *plan = plan_for(erasures);
    // Returns before any buffer is touched. A plan that exists but fails to run throws instead, so
    // false has just this one meaning.
    if (plan == nullptr) return false;
    std::vector<char *> d(data, data + g_.k), c(coding, coding + g_.m);
    const int status = vaskel_plan_run(plan, d.data(), c.data(), size);
    if (status != 0) raise_failure("The CPU engine could not decode: %s", vaskel_strerror(status));
    return true;
}
