// A progress line on standard error for long runs: bytes done, rate and
// time left, rewritten in place and cleared at the end. Only on a terminal,
// so that logs and pipes get nothing of it; standard output is untouched.
#pragma once

#include <chrono>
#include <cstdint>

namespace vaskel_tool {

// Inputs above this get a progress line.
constexpr int64_t kProgressThreshold = int64_t(256) << 20;

class ProgressLine {
public:
    // `total`: the bytes the run will have done at its end.
    explicit ProgressLine(int64_t total);
    // finish(), if it was not called.
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    // `bytes` more are done; from one thread at a time.
    void advance(int64_t bytes);
    // Clears the line if it was shown, before the report that follows it.
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    bool shown_;
    int64_t total_, done_ = 0;
    Clock::time_point start_, last_;
};

}  // namespace vaskel_tool
