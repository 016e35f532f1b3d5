/*
 * Codes one segment at a time behind the SegmentEncoder interface, either through page-locked
 * staging buffers or directly on the caller's device buffers. make_segment_encoder chooses the
 * implementation. The caller then needs one prepare call with the longest segment length before
 * the first encode, because the staging buffers do not exist until then. Each encode fills the
 * coding buffers and returns the seconds spent in the engine alone.
 */
#include "segment_encoder.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "arguments.h"
#include "chunk_layout.h"
#include "engine_limits.h"
#include "fail.h"
#include "layout.h"
#include "stopwatch.h"
#include "vaskel.h"

namespace {

using vaskel_tool::raise_failure;

char *page_locked_block(size_t bytes, const char *what)
{
    void *block = nullptr;
    // The size is tested before the cast to unsigned, which would drop the high bits of a larger
    // one. A null block is accepted only for a request of zero bytes.
    if (int64_t(bytes) >= vaskel::kByteLimit || mallocHost(&block, static_cast<unsigned>(bytes), 0, false) != 0 ||
        (block == nullptr && bytes != 0))
        raise_failure("Unable to allocate %zu bytes of page-locked memory for %s", bytes, what);
    return static_cast<char *>(block);
}

// On a GPU: the gm engine, which takes chunk-major staging; the segment's
// chunks are copied there and back around each call, outside its time.
class GmEncoder : public SegmentEncoder {
public:
    GmEncoder(const Parameters &p, std::vector<int> bitmatrix) : p_(p), bitmatrix_(std::move(bitmatrix))
    {
        // Uses the member, since the constructor's parameter has already been moved from.
        vaskel_cuda_init(p_.k, p_.m, p_.w, p_.packetsize, bitmatrix_.data());
    }
    ~GmEncoder() override
    {
        // Each pointer stays null until prepare sets it, so an encoder destroyed earlier frees
        // only what it obtained. The buffers go before the engine is cleaned up.
        if (data_staging_ != nullptr) freeHost(data_staging_, 0);
        if (coding_staging_ != nullptr) freeHost(coding_staging_, 0);
        vaskel_cuda_cleanup();
    }

    std::string description() const override { return std::string(vaskel_device_name()) + ", gm engine"; }
    int64_t unit() const override { return vaskel::chunk_bytes(p_.w, p_.packetsize); }
    int64_t max_segment() const override
    {
        return vaskel::largest_gpu_call(vaskel::Direction::encode, p_.k, p_.m, p_.w, p_.packetsize);
    }
    // Staging mirrors the k data and m coding buffers, so k = 4 and m = 2 report 6.
    int64_t own_buffers() const override { return p_.k + p_.m; }
    bool page_locked() const override { return true; }

    void prepare(int64_t segment_bytes) override
    {
        // Comes before geometry narrows the length to int and before either buffer is allocated.
        check_gm_segment(p_, segment_bytes);
        const vaskel::ChunkGeometry whole = geometry(segment_bytes);
        data_staging_ = page_locked_block(vaskel::staging_bytes(whole, p_.k), "the data staging buffer");
        coding_staging_ = page_locked_block(vaskel::staging_bytes(whole, p_.m), "the coding staging buffer");
    }

    double encode(char *const *data, char *const *coding, int64_t length) override
    {
        // The geometry is worked out for each call, so a segment may be shorter than the prepared
        // one. It must not be longer, as staging was sized for that length.
        const vaskel::ChunkGeometry g = geometry(length);
        vaskel::stage_chunk_major(g, p_.k, data, data_staging_);
        // All k devices lie in one staging block, so the engine gets an array with a single
        // pointer; the coding side does the same.
        char *data_array[1] = {data_staging_};
        char *coding_array[1] = {coding_staging_};
        Stopwatch engine;
        engine.start();
        vaskel_cuda_gm_bitmatrix_encode(p_.k, p_.m, p_.w, bitmatrix_.data(), data_array, coding_array,
                                        static_cast<int>(length), p_.packetsize);
        engine.stop();
        // The engine wrote to staging only; the caller's coding buffers receive their bytes here.
        vaskel::unstage_chunk_major(g, p_.m, coding_staging_, coding);
        return engine.seconds();
    }

private:
    vaskel::ChunkGeometry geometry(int64_t length) const
    {
        return vaskel::chunk_geometry(p_.w, p_.packetsize, static_cast<int>(length));
    }

    Parameters p_;
    std::vector<int> bitmatrix_;
    char *data_staging_ = nullptr;
    char *coding_staging_ = nullptr;
};

// Where no GPU answers: the CPU engine's plan, made once, run on each
// segment's device buffers as they are, over whole stripes.
class CpuEncoder : public SegmentEncoder {
public:
    CpuEncoder(const Parameters &p, const std::vector<int> &bitmatrix) : p_(p)
    {
        const int status = vaskel_plan_encode(&plan_, p.k, p.m, p.w, bitmatrix.data(), p.packetsize);
        // A failed plan is reported here, so encode can rely on plan_.
        if (status != VASKEL_OK) raise_failure("Unable to plan the CPU engine's encode: %s", vaskel_strerror(status));
    }
    ~CpuEncoder() override { vaskel_plan_free(plan_); }

    std::string description() const override { return std::string(vaskel_device_name()) + ", cpu engine"; }
    // One stripe: w = 8 and packetsize = 256 give 2048 bytes. The cast makes the multiplication
    // 64-bit.
    int64_t unit() const override { return int64_t(p_.w) * p_.packetsize; }
    int64_t max_segment() const override { return INT64_MAX; }
    int64_t own_buffers() const override { return 0; }
    bool page_locked() const override { return false; }
    // Nothing to allocate, since encode works on the caller's buffers in place.
    void prepare(int64_t) override {}

    double encode(char *const *data, char *const *coding, int64_t length) override
    {
        Stopwatch engine;
        engine.start();
        // The casts drop const from the pointer arrays only; the bytes they point to were already
        // writable.
        const int status = vaskel_plan_run(plan_, const_cast<char **>(data), const_cast<char **>(coding), length);
        engine.stop();
        if (status != VASKEL_OK) raise_failure("The CPU engine could not encode: %s", vaskel_strerror(status));
        return engine.seconds();
    }

private:
    Parameters p_;
    vaskel_plan *plan_ = nullptr;
};

}  // namespace

std::unique_ptr<SegmentEncoder> make_segment_encoder(const Parameters &p, std::vector<int> bitmatrix)
{
    // The GPU's path, staging and whole chunks included, also runs on the
    // CPU device when asked, so that tests here cover it.
    const char *forced = std::getenv(kEngineVariable);
    // A GPU takes this path whatever the variable says; without one, only the exact value "gm"
    // does, and another value falls through to the CPU plan. The bitmatrix is moved only on this
    // branch, so it is intact below.
    if (vaskel_cuda_uses_gpu() || (forced != nullptr && std::strcmp(forced, "gm") == 0))
        return std::make_unique<GmEncoder>(p, std::move(bitmatrix));
    return std::make_unique<CpuEncoder>(p, bitmatrix);
}
