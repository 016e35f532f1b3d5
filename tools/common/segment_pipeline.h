// Streams the devices of a coded object through fixed buffers, segment by
// segment: a reader thread fills a set of buffers, the calling thread codes
// it, a writer thread empties it, and consecutive segments overlap in these
// three stages. Both tools use it; memory stays the same whatever the size
// of the object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vaskel_tool {

// Where the segment boundaries fall in devices of `device_bytes` bytes.
struct SegmentLayout {
    int64_t device_bytes = 0;   // bytes of every device
    int64_t segment_bytes = 0;  // bytes of every device per segment; the last one may be shorter

    int64_t count() const { return segment_bytes == 0 ? 0 : (device_bytes + segment_bytes - 1) / segment_bytes; }
    int64_t offset(int64_t s) const { return s * segment_bytes; }
    int64_t length(int64_t s) const
    {
        const int64_t left = device_bytes - offset(s);
        return left < segment_bytes ? left : segment_bytes;
    }
};

// Bytes of all buffers the pipeline may hold together, whatever the object.
constexpr int64_t kSegmentBudget = int64_t(128) << 20;
// Sets of buffers in flight: one being read, one coded, one written.
constexpr int kSegmentSlots = 3;

// The environment variable that sets the bytes per device of a segment,
// rounded up to the unit (tests use it to cross segment boundaries with
// small inputs).
constexpr char kSegmentBytesVariable[] = "VASKEL_SEGMENT_BYTES";

// Segments of whole units (the stripe where the CPU engine codes, the
// engine's chunk on a GPU), as large as `budget` allows for `buffers`
// buffers of a segment each (every slot's devices, and any staging), but at
// least one unit and never larger than the devices need. Every segment but
// the last is a whole number of units; the last is what is left, which is
// a whole number of stripes when the devices are. `max_segment` caps a
// segment for engines whose calls take 32-bit sizes.
SegmentLayout lay_out_segments(int64_t device_bytes, int64_t unit, int64_t buffers, int64_t budget = kSegmentBudget,
                          int64_t max_segment = INT64_MAX);

// One block of `devices` buffers of `bytes` each, placed by
// vaskel::place_devices from device `first` of its rule on, of
// `coded_together` coded at once: pages of their own, staggered within them
// where there are more than the L1 has ways. Page-locked (mallocHost) where a GPU engine
// copies from them, else plain memory on page boundaries; on huge pages
// either way where the kernel offers them (vaskel::allocate_coding_block).
class DeviceBlock {
public:
    DeviceBlock(int devices, int64_t bytes, bool page_locked, int64_t first = 0, int coded_together = 0);
    ~DeviceBlock();
    DeviceBlock(const DeviceBlock &) = delete;
    DeviceBlock &operator=(const DeviceBlock &) = delete;

    char *const *devices() const { return pointers_.data(); }

private:
    bool page_locked_;
    char *block_ = nullptr;
    std::vector<char *> pointers_;
};

// Buffers the pipeline codes in: per slot, a DeviceBlock of segment_bytes
// for each of the devices. Allocated once.
class SegmentBuffers {
public:
    SegmentBuffers(int slots, int devices, int64_t segment_bytes, bool page_locked);
    ~SegmentBuffers();
    SegmentBuffers(const SegmentBuffers &) = delete;
    SegmentBuffers &operator=(const SegmentBuffers &) = delete;

    int slots() const { return slots_; }
    int devices() const { return devices_; }
    int64_t segment_bytes() const { return segment_bytes_; }
    // The device buffers of a slot, devices() of them.
    char *const *slot(int s) const { return blocks_[size_t(s)]->devices(); }

private:
    int slots_, devices_;
    int64_t segment_bytes_;
    std::vector<std::unique_ptr<DeviceBlock>> blocks_;  // one per slot
};

// One segment in flight: bytes [offset, offset + length) of every device, in
// the buffers of one slot. `slot` lets a caller keep state of its own per
// slot, e.g. the erasures its reader found for the coder to use.
struct Segment {
    int64_t index = 0;
    int64_t offset = 0;
    int64_t length = 0;
    int slot = 0;
    char *const *devices = nullptr;
};

using SegmentStage = std::function<void(const Segment &)>;

// Runs read, code and write over every segment of the layout in order: read
// and write each on a thread of their own, code on the calling thread (the
// GPU context serves one caller at a time). Segment s is coded only once it
// is read, written only once coded, and its slot is read into again only
// once it is written. The first exception that a stage throws stops the
// others after the segment they are on and is rethrown here.
void run_segments(const SegmentLayout &layout, const SegmentBuffers &buffers, const SegmentStage &read,
                  const SegmentStage &code, const SegmentStage &write);

}  // namespace vaskel_tool
