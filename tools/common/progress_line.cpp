/*
 * Counts bytes and redraws one terminal line at intervals, having decided at construction whether
 * to draw at all.
 */
#include "progress_line.h"

#include <unistd.h>

#include <cstdio>

namespace vaskel_tool {

ProgressLine::ProgressLine(int64_t total)
    : shown_(total > kProgressThreshold && isatty(STDERR_FILENO) == 1), total_(total), start_(Clock::now()),
      last_(start_)
{
}

ProgressLine::~ProgressLine() { finish(); }

void ProgressLine::finish()
{
    if (shown_) std::fputs("\r\033[K", stderr);
    // Makes a later call, such as the destructor's, do nothing, so it cannot erase what was
    // printed since.
    shown_ = false;
}

void ProgressLine::advance(int64_t bytes)
{
    done_ += bytes;
    if (!shown_) return;
    const Clock::time_point now = Clock::now();
    // Draws at most four times a second, but reaching the total draws regardless of the interval.
    if (now - last_ < std::chrono::milliseconds(250) && done_ < total_) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? done_ / seconds : 0;
    const double left = rate > 0 ? (total_ - done_) / rate : 0;
    std::fprintf(stderr, "\r%.0f of %.0f MiB, %.0f MB/s, %.0f s left\033[K", done_ / 1048576.0, total_ / 1048576.0,
                 rate / 1e6, left);
    std::fflush(stderr);
}

}  // namespace vaskel_tool
