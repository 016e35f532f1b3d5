// The engine that codes the segments of a run: the library's CPU engine
// where no GPU answers, the gm engine with chunk-major staging on a GPU.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Parameters;

class SegmentEncoder {
public:
    virtual ~SegmentEncoder() = default;

    // "<device>, <engine> engine", for the line on standard error.
    virtual std::string description() const = 0;
    // Segments are whole numbers of this many bytes of every device.
    virtual int64_t unit() const = 0;
    // Largest segment one engine call takes.
    virtual int64_t max_segment() const = 0;
    // Buffers of a segment's size it holds itself (staging), counted
    // against the memory budget.
    virtual int64_t own_buffers() const = 0;
    // Whether the segment buffers must be page-locked for its copies.
    virtual bool page_locked() const = 0;
    // Allocates what it needs for segments of up to `segment_bytes`.
    virtual void prepare(int64_t segment_bytes) = 0;
    // Computes `length` bytes of the m coding devices from the k data
    // devices; returns the seconds the engine took.
    virtual double encode(char *const *data, char *const *coding, int64_t length) = 0;
};

// VASKEL_ENCODER_ENGINE=gm: the gm engine on the CPU device too (for tests).
constexpr char kEngineVariable[] = "VASKEL_ENCODER_ENGINE";

// The encoder for the run's geometry and bitmatrix, which it keeps: gm on a
// GPU, else the CPU engine.
std::unique_ptr<SegmentEncoder> make_segment_encoder(const Parameters &p, std::vector<int> bitmatrix);
