/*
 * Sizes segments, allocates the buffers that hold them, and runs read, code and write over them on
 * three threads. The stages share one Progress, which counts the segments each has finished: the
 * coder follows the reader, the writer follows the coder, and the reader follows the writer at a
 * distance of the number of slots, so a slot is not refilled while in use. A failure in one stage
 * is stored there, wakes the others and is rethrown after both threads have joined.
 */
#include "segment_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "device_placement.h"
#include "vaskel.h"

namespace vaskel_tool {

namespace {

int64_t round_up(int64_t value, int64_t unit) { return (value + unit - 1) / unit * unit; }

int64_t requested_segment_bytes()
{
    const char *text = std::getenv(kSegmentBytesVariable);
    if (text == nullptr || *text == '\0') return 0;
    char *end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // Zero stands for no request, so text that is not wholly a positive number falls back to the
    // size taken from the budget.
    return *end == '\0' && value > 0 ? value : 0;
}

}  // namespace

SegmentLayout lay_out_segments(int64_t device_bytes, int64_t unit, int64_t buffers, int64_t budget, int64_t max_segment)
{
    SegmentLayout layout;
    layout.device_bytes = device_bytes;
    if (device_bytes <= 0 || unit <= 0) return layout;
    int64_t bytes = requested_segment_bytes();
    // Rounded down to keep within the budget: 1000 bytes for 3 buffers in units of 64 give 333,
    // then 320 each. A share smaller than a unit gives 0, which the next line raises to one unit.
    if (bytes == 0) bytes = budget / std::max<int64_t>(buffers, 1) / unit * unit;
    bytes = std::min(std::max(round_up(bytes, unit), unit), std::max(max_segment / unit * unit, unit));
    layout.segment_bytes = std::min(bytes, round_up(device_bytes, unit));
    return layout;
}

DeviceBlock::DeviceBlock(int devices, int64_t bytes, bool page_locked, int64_t first, int coded_together)
    : page_locked_(page_locked)
{
    const vaskel::DevicePlacement place = vaskel::place_devices(devices, bytes, first, coded_together);
    void *block = nullptr;
    if (page_locked) {
        // The size is passed to mallocHost as an unsigned, so a larger block is refused here
        // rather than requested with a truncated size.
        if (place.block_bytes > int64_t(UINT32_MAX) || mallocHost(&block, unsigned(place.block_bytes), 0, false) != 0)
            block = nullptr;
    } else {
        block = vaskel::allocate_coding_block(place.block_bytes, vaskel::kPageBytes);
    }
    if (block == nullptr) throw std::bad_alloc();
    block_ = static_cast<char *>(block);
    for (int i = 0; i < devices; ++i) pointers_.push_back(block_ + place.offset(i));
}

DeviceBlock::~DeviceBlock()
{
    if (page_locked_)
        freeHost(block_, 0);
    else
        std::free(block_);
}

SegmentBuffers::SegmentBuffers(int slots, int devices, int64_t segment_bytes, bool page_locked)
    : slots_(slots), devices_(devices), segment_bytes_(segment_bytes)
{
    for (int s = 0; s < slots; ++s)
        blocks_.push_back(std::make_unique<DeviceBlock>(devices, segment_bytes, page_locked));
}

SegmentBuffers::~SegmentBuffers() = default;

namespace {

// Segments done by each stage, and the first failure.
class Progress {
public:
    // Blocks until `done` passes `target` or a stage has failed; false then.
    bool wait(const int64_t &done, int64_t target)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // `done` is a count and `target` an index: segment 0 is finished once done is 1, hence >
        // and not >=.
        changed_.wait(lock, [&] { return failure_ != nullptr || done > target; });
        return failure_ == nullptr;
    }
    void finished(int64_t &done)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted under the lock that wait() holds when it tests, or a waiter could miss the
            // change and sleep on.
            ++done;
        }
        changed_.notify_all();
    }
    void failed(std::exception_ptr failure)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failure_ == nullptr) failure_ = failure;
        }
        changed_.notify_all();
    }
    std::exception_ptr failure()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

    int64_t read = 0, coded = 0, written = 0;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::exception_ptr failure_;
};

}  // namespace

void run_segments(const SegmentLayout &layout, const SegmentBuffers &buffers, const SegmentStage &read,
                  const SegmentStage &code, const SegmentStage &write)
{
    const int64_t count = layout.count();
    const int slots = buffers.slots();
    auto segment = [&](int64_t s) {
        Segment g;
        g.index = s;
        g.offset = layout.offset(s);
        g.length = layout.length(s);
        g.slot = int(s % slots);
        g.devices = buffers.slot(g.slot);
        return g;
    };
    Progress progress;
    // Stage `run` takes segment s once `before` has passed s - lag; counting
    // s - lag from the segments another stage has done.
    auto stage = [&](const SegmentStage &run, const int64_t &before, int64_t lag, int64_t &done) {
        try {
            for (int64_t s = 0; s < count; ++s) {
                // With 3 slots the reader at segment 5 waits for written > 2, meaning segments 0
                // to 2 are written and slot 2 is free; for its first three segments the target is
                // negative, so they start at once.
                if (!progress.wait(before, s - lag)) return;
                run(segment(s));
                progress.finished(done);
            }
        } catch (...) {
            progress.failed(std::current_exception());
        }
    };
    // The reader may run `slots` segments ahead of the writer: segment s
    // reuses the slot of segment s - slots, free once that one is written.
    std::thread reader([&] { stage(read, progress.written, slots, progress.read); });
    std::thread writer([&] { stage(write, progress.coded, 0, progress.written); });
    stage(code, progress.read, 0, progress.coded);
    // stage() catches what its run throws, so both joins are reached after a failure too;
    // destroying a joinable std::thread would call std::terminate.
    reader.join();
    writer.join();
    if (std::exception_ptr failure = progress.failure()) std::rethrow_exception(failure);
}

}  // namespace vaskel_tool
