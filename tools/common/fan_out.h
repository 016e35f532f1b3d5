// A few threads of a stage's own that share out independent jobs, such as
// the pieces of one segment: one thread copies from the page cache at a few
// GB/s, so reading and writing k + m pieces on one would bind the run.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vaskel_tool {

// Threads for the reads or the writes of one segment: up to 4, half the
// cores, at least 1.
int io_threads();

class FanOut {
public:
    // `threads` in all, the caller of run() being one of them.
    explicit FanOut(int threads);
    ~FanOut();
    FanOut(const FanOut &) = delete;
    FanOut &operator=(const FanOut &) = delete;

    // Calls job(0) .. job(n - 1), each once, spread over the threads, and
    // returns when all have returned; the first exception a job throws is
    // rethrown here, once all have ended. From one thread at a time.
    void run(int n, const std::function<void(int)> &job);

private:
    void work();
    void take_jobs();

    std::mutex mutex_;
    std::condition_variable start_, done_;
    const std::function<void(int)> *job_ = nullptr;
    int jobs_ = 0, next_ = 0, finished_ = 0;
    long long round_ = 0;
    bool stop_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

}  // namespace vaskel_tool
