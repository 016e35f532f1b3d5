/*
 * Puts the library's CPU plans and its GPU coding calls behind CodingEngine, so that a caller
 * hands over k data and m coding buffers and gets back the time the coding took.
 * make_coding_engine settles on an engine and checks its limits on the parameters; the engine then
 * keeps the bitmatrix for its whole life. Both engines set themselves up lazily: the CPU engine
 * makes and caches a plan per erasure list, the GPU engine makes its context and staging when a
 * call first needs them. That setup happens before the clock starts, so the times returned leave
 * it out.
 */
#include "coding_engine.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>

#include "chunk_layout.h"
#include "erasure_list.h"
#include "fail.h"
#include "stopwatch.h"
#include "vaskel.h"

namespace vaskel_tool {

namespace {

// The CPU engine's name beside the library's names of its GPU engines.
constexpr char kCpuEngine[] = "cpu";

// Only the time is returned, so a call hands its own result out through a captured variable, as
// `status` is in run() and in the GPU decode. Whatever must not count as coding time belongs
// before or after this function.
template <class Call> EngineTime timed(Call call)
{
    Stopwatch watch;
    watch.start();
    call();
    watch.stop();
    return EngineTime(watch.seconds());
}

// The CPU engine: a plan per erasure pattern (the empty one encodes), made
// at its first use and kept, run on the segment's buffers as they are.
class CpuEngine : public CodingEngine {
public:
    CpuEngine(const CodingGeometry &g, std::vector<int> bitmatrix) : CodingEngine(g), bitmatrix_(std::move(bitmatrix))
    {
    }
    ~CpuEngine() override
    {
        // The map owns the plans; the pointers plan_for() hands out are borrowed and end here.
        for (auto &entry : plans_) vaskel_plan_free(entry.second);
    }

    const char *name() const override { return kCpuEngine; }
    // One stripe: w packets of every device, so w 8 and packetsize 1024 give 8192 bytes. Widening
    // w first keeps the product out of 32-bit arithmetic.
    int64_t unit() const override { return int64_t(g_.w) * g_.packetsize; }
    int64_t max_call() const override { return INT64_MAX; }
    int64_t own_buffers() const override { return 0; }
    int64_t own_bytes() const override { return 0; }
    bool page_locked() const override { return false; }

    EngineTime encode(char *const *data, char *const *coding, int64_t size) override
    {
        // The empty list is the key of the encoding plan.
        return run(plan_for({}), data, coding, size, "encode");
    }

    EngineTime decode(const std::vector<int> &erasures, char *const *data, char *const *coding, int64_t size) override
    {
        return run(plan_for(erasures), data, coding, size, "decode");
    }

private:
    // Takes the list by value because it edits it: the closing -1 is cut off for the key and put
    // back for the library. {1, 4, -1} is kept under {1, 4} and passed on as {1, 4, -1}. The key
    // keeps the order of the ids, so {4, 1} would get a plan of its own.
    vaskel_plan *plan_for(std::vector<int> erasures)
    {
        if (!erasures.empty() && erasures.back() == -1) erasures.pop_back();
        // A reference into the map: a list seen for the first time gets a null entry here, and the
        // library call below fills that entry through the same reference. The key is a copy, so
        // the push_back that follows does not change it.
        vaskel_plan *&plan = plans_[erasures];
        if (plan != nullptr) return plan;
        erasures.push_back(-1);
        // With the -1 back in place, a size of 1 means that no device is named, and the plan is
        // one that encodes.
        const int status = erasures.size() == 1
                               ? vaskel_plan_encode(&plan, g_.k, g_.m, g_.w, bitmatrix_.data(), g_.packetsize)
                               : vaskel_plan_decode(&plan, g_.k, g_.m, g_.w, bitmatrix_.data(), erasures.data(),
                                                    g_.packetsize);
        // These two statuses speak of the erasure pattern, the others of the geometry or the
        // library, so they get a message about the survivors and not about the parameters.
        if (status == VASKEL_ERR_SINGULAR || status == VASKEL_ERR_ERASURES)
            raise_failure("The cpu decoder could not rebuild the lost pieces from the survivors");
        if (status != VASKEL_OK)
            raise_failure("The CPU engine cannot plan k %d, m %d, w %d, packetsize %d: %s", g_.k, g_.m, g_.w,
                          g_.packetsize, vaskel_strerror(status));
        return plan;
    }

    EngineTime run(vaskel_plan *plan, char *const *data, char *const *coding, int64_t size, const char *what)
    {
        // Copies of the pointers, not of the bytes: the library gets arrays of its own while the
        // caller's stay const, and the results still land in the caller's buffers.
        std::vector<char *> d(data, data + g_.k), c(coding, coding + g_.m);
        int status = VASKEL_OK;
        const EngineTime seconds = timed([&] { status = vaskel_plan_run(plan, d.data(), c.data(), size); });
        if (status != VASKEL_OK) raise_failure("The CPU engine could not %s: %s", what, vaskel_strerror(status));
        return seconds;
    }

    // Read each time a plan is made, which may be at any later decode, so it has to live as long
    // as the engine.
    std::vector<int> bitmatrix_;
    std::map<std::vector<int>, vaskel_plan *> plans_;
};

using GpuEncoder = void (*)(int, int, int, int *, char **, char **, int, int);
using GpuDecoder = int (*)(int, int, int, int *, int, int *, char **, char **, int, int);

// The caller owns the block and gives it back with freeHost.
char *page_locked_block(int64_t bytes, const char *what)
{
    void *block = nullptr;
    // The limit is tested first, so that the cast to unsigned is reached only by sizes below it. A
    // null block counts as a failure unless no bytes were asked for.
    if (bytes >= vaskel::kByteLimit || mallocHost(&block, static_cast<unsigned>(bytes), 0, false) != 0 ||
        (block == nullptr && bytes != 0))
        raise_failure("Unable to allocate %" PRId64 " bytes of page-locked memory for %s", bytes, what);
    return static_cast<char *>(block);
}

// A GPU engine, on a GPU or on the CPU device that stands in for one. Its
// calls take 32-bit sizes and stream whole chunks through four stream
// slots; an encode takes chunk-major staging, copied there and back around
// each call, outside its time. The context is made at the first call, on
// the thread that makes them all.
class GpuEngine : public CodingEngine {
public:
    GpuEngine(vaskel::Engine engine, const CodingGeometry &g, std::vector<int> bitmatrix)
        : CodingEngine(g), engine_(engine), bitmatrix_(std::move(bitmatrix))
    {
    }
    ~GpuEngine() override
    {
        // The staging goes before the context is cleaned up and the device reset. An engine that
        // never made a call has neither and leaves the device alone.
        if (data_staging_ != nullptr) freeHost(data_staging_, 0);
        if (coding_staging_ != nullptr) freeHost(coding_staging_, 0);
        if (!started_) return;
        vaskel_cuda_cleanup();
        // Printed and not raised: a destructor is noexcept by default, and an exception leaving it
        // would end the program.
        if (vaskel_cuda_device_reset() != 0) std::fprintf(stderr, "Unable to reset GPU device 0\n");
    }

    const char *name() const override { return vaskel::engine_name(engine_); }
    int64_t unit() const override { return chunk(); }
    // An encode's staging bounds it; a decode alone could take more, but
    // segments stay far below either within the memory budget.
    int64_t max_call() const override
    {
        return vaskel::largest_gpu_call(vaskel::Direction::encode, g_.k, g_.m, g_.w, g_.packetsize);
    }
    int64_t own_buffers() const override { return g_.k + g_.m; }
    // Each stream slot holds one chunk of every device: k 4 and m 2 make six chunks per slot.
    int64_t own_bytes() const override { return int64_t(vaskel::kStreamSlots) * (g_.k + g_.m) * chunk(); }
    bool page_locked() const override { return true; }

    EngineTime encode(char *const *data, char *const *coding, int64_t size) override
    {
        // Checks this call's real size, where make_coding_engine checked the parameters with size
        // 0. It stands before the casts of `size` to int below.
        if (const auto refusal = vaskel::can_encode(engine_, call(size)))
            raise_failure("Unable to encode: %s", refusal->reason.c_str());
        start();
        const vaskel::ChunkGeometry g = vaskel::chunk_geometry(g_.w, g_.packetsize, static_cast<int>(size));
        ensure_staging(g);
        vaskel::stage_chunk_major(g, g_.k, data, data_staging_);
        // Chunk-major staging is one block for all devices, so each pointer array has a single
        // entry and not k or m.
        char *data_array[1] = {data_staging_};
        char *coding_array[1] = {coding_staging_};
        // Indexed by the value of the Engine enumerator, so the order here must follow the enum's:
        // gm, sm, sssm. The table in decode() is bound by the same rule.
        const GpuEncoder encoders[] = {vaskel_cuda_gm_bitmatrix_encode, vaskel_cuda_sm_bitmatrix_encode,
                                       vaskel_cuda_sssm_bitmatrix_encode};
        const EngineTime seconds = timed([&] {
            encoders[int(engine_)](g_.k, g_.m, g_.w, bitmatrix_.data(), data_array, coding_array,
                                   static_cast<int>(size), g_.packetsize);
        });
        vaskel::unstage_chunk_major(g, g_.m, coding_staging_, coding);
        return seconds;
    }

    EngineTime decode(const std::vector<int> &erasures, char *const *data, char *const *coding, int64_t size) override
    {
        // The list must end in -1, as the ids are counted up to it; the limits may depend on how
        // many devices are lost.
        if (const auto refusal =
                vaskel::can_decode(engine_, call(size), vaskel::read_erasures(g_.k, g_.m, erasures.data()).count))
            raise_failure("The %s engine cannot decode k %d, m %d, w %d, packetsize %d: %s. Use gm.", name(), g_.k,
                          g_.m, g_.w, g_.packetsize, refusal->reason.c_str());
        start();
        // A decode works on the segment buffers themselves, without staging. The list is copied as
        // well, because the decoders take a plain int pointer.
        std::vector<char *> d(data, data + g_.k), c(coding, coding + g_.m);
        std::vector<int> list = erasures;
        const GpuDecoder decoders[] = {vaskel_cuda_gm_bitmatrix_decode, vaskel_cuda_sm_bitmatrix_decode,
                                       vaskel_cuda_sssm_bitmatrix_decode};
        int status = 0;
        const EngineTime seconds = timed([&] {
            status = decoders[int(engine_)](g_.k, g_.m, g_.w, bitmatrix_.data(), 0, list.data(), d.data(), c.data(),
                                            static_cast<int>(size), g_.packetsize);
        });
        if (status != 0) raise_failure("The %s decoder could not rebuild the lost pieces from the survivors", name());
        return seconds;
    }

private:
    int64_t chunk() const { return vaskel::chunk_bytes(g_.w, g_.packetsize); }
    vaskel::CallGeometry call(int64_t size) const { return {g_.k, g_.m, g_.w, g_.packetsize, size}; }

    void start()
    {
        // The context is made once, for one geometry and one bitmatrix, which is why g_ is const.
        // The flag is set last, so a device that could not be selected is not reset by the
        // destructor.
        if (started_) return;
        if (vaskel_cuda_set_device(0) != 0) raise_failure("Unable to select GPU device 0");
        vaskel_cuda_init(g_.k, g_.m, g_.w, g_.packetsize, bitmatrix_.data());
        started_ = true;
    }

    // Staging for the largest call so far; a segment of the run's size is
    // the largest there is.
    void ensure_staging(const vaskel::ChunkGeometry &g)
    {
        // Comparing chunk counts is enough, since w and packetsize, and so the bytes of a chunk,
        // never change within an engine. After a call of 8 chunks, a last segment of 3 uses the
        // same blocks.
        if (g.count <= staged_chunks_) return;
        if (data_staging_ != nullptr) freeHost(data_staging_, 0);
        if (coding_staging_ != nullptr) freeHost(coding_staging_, 0);
        // Cleared before the new allocations, which may throw: the destructor would otherwise free
        // the old blocks a second time.
        data_staging_ = coding_staging_ = nullptr;
        data_staging_ = page_locked_block(int64_t(vaskel::staging_bytes(g, g_.k)), "the data staging buffer");
        coding_staging_ = page_locked_block(int64_t(vaskel::staging_bytes(g, g_.m)), "the coding staging buffer");
        staged_chunks_ = g.count;
    }

    vaskel::Engine engine_;
    std::vector<int> bitmatrix_;
    bool started_ = false;
    char *data_staging_ = nullptr, *coding_staging_ = nullptr;
    // Chunks per device the staging was last made for; 0 until the first encode.
    int staged_chunks_ = 0;
};

}  // namespace

EngineTime CodingEngine::decode_at(const std::vector<int> &erasures, char *const *devices, int64_t offset, int64_t size)
{
    // `devices` lists the data devices first, so the coding pointers start at entry k: with k 4
    // and m 2, p[4] is the first coding device. The same offset is added to all of them.
    std::vector<char *> p(static_cast<size_t>(g_.k + g_.m));
    for (size_t i = 0; i < p.size(); ++i) p[i] = devices[i] + offset;
    return decode(erasures, p.data(), p.data() + g_.k, size);
}

std::string engine_choices()
{
    std::string text;
    for (vaskel::Engine e : vaskel::kGpuEngines) text += std::string(vaskel::engine_name(e)) + ", ";
    // Drops the ", " after the last GPU engine, where " or " follows instead.
    text.erase(text.size() - 2);
    return text + " or " + kCpuEngine;
}

bool is_engine_name(const std::string &name) { return name == kCpuEngine || vaskel::engine_named(name); }

std::unique_ptr<CodingEngine> make_coding_engine(const std::string &name, vaskel::Direction direction,
                                                 const CodingGeometry &g, int64_t size_per_split,
                                                 std::vector<int> bitmatrix, int64_t lost)
{
    // The automatic choice weighs the full size of a device; the check of the limits further down
    // leaves the size at 0.
    const vaskel::CallGeometry run{g.k, g.m, g.w, g.packetsize, size_per_split};
    std::optional<vaskel::Engine> gpu;
    if (name.empty())
        // A decode may find damaged blocks to rebuild where no piece is lost.
        gpu = vaskel::chosen_gpu_engine(vaskel_cuda_uses_gpu() != 0, direction, run, std::max<int64_t>(lost, 1));
    else if (name != kCpuEngine)
        gpu = vaskel::engine_named(name);
    // No GPU engine means the CPU engine, whether it was named or the choice fell to it. A name
    // given must have passed is_engine_name, as an unknown one would land here too.
    if (!gpu) return std::make_unique<CpuEngine>(g, std::move(bitmatrix));

    // A named engine's limits on the parameters alone, before anything is made.
    const vaskel::CallGeometry parameters{g.k, g.m, g.w, g.packetsize, 0};
    if (direction == vaskel::Direction::encode) {
        if (const auto refusal = vaskel::can_encode(*gpu, parameters))
            raise_failure("Unable to encode: %s", refusal->reason.c_str());
    } else if (const auto refusal = vaskel::can_decode(*gpu, parameters, lost)) {
        raise_failure("The %s engine cannot decode k %d, m %d, w %d, packetsize %d: %s. Use gm.",
                      vaskel::engine_name(*gpu), g.k, g.m, g.w, g.packetsize, refusal->reason.c_str());
    }
    return std::make_unique<GpuEngine>(*gpu, g, std::move(bitmatrix));
}

}  // namespace vaskel_tool
