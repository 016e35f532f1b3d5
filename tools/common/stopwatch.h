// Wall-clock time between start and stop, for the report lines.
#pragma once

#include <chrono>

class Stopwatch {
public:
    void start() { begun_ = Clock::now(); }
    void stop() { elapsed_ = Clock::now() - begun_; }

    double seconds() const { return std::chrono::duration<double>(elapsed_).count(); }

private:
    // Steady, so that a clock step during a run cannot give a negative time.
    using Clock = std::chrono::steady_clock;
    Clock::time_point begun_ = Clock::now();
    Clock::duration elapsed_ = Clock::duration::zero();
};
