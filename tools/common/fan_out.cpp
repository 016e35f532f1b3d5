/*
 * Runs jobs in rounds on threads that live as long as the object. run() publishes a round under
 * the mutex, wakes the workers, takes jobs itself and waits until the finished count reaches the
 * total. The mutex guards the round's state and is released while a job runs.
 */
#include "fan_out.h"

namespace vaskel_tool {

int io_threads()
{
    const unsigned cores = std::thread::hardware_concurrency();
    // 16 cores give 4, 6 give 3, and 2 give 1, as does 0, the answer when the count is unknown.
    return cores >= 8 ? 4 : cores >= 4 ? int(cores / 2) : 1;
}

FanOut::FanOut(int threads)
{
    for (int t = 1; t < threads; ++t) threads_.emplace_back([this] { work(); });
}

FanOut::~FanOut()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    start_.notify_all();
    for (std::thread &t : threads_) t.join();
}

// Takes jobs of the current round until none is left.
void FanOut::take_jobs()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (next_ < jobs_) {
        const int j = next_++;
        const std::function<void(int)> &job = *job_;
        lock.unlock();
        std::exception_ptr failure;
        try {
            job(j);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        // The first failure is kept, and the jobs left are still run.
        if (failure != nullptr && failure_ == nullptr) failure_ = failure;
        if (++finished_ == jobs_) done_.notify_all();
    }
}

void FanOut::work()
{
    long long seen = 0;
    while (true) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Comparing round numbers lets a worker that wakes late join the current round, or
            // find no job left in it.
            start_.wait(lock, [&] { return stop_ || round_ != seen; });
            if (stop_) return;
            seen = round_;
        }
        take_jobs();
    }
}

void FanOut::run(int n, const std::function<void(int)> &job)
{
    if (n <= 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = &job;
        jobs_ = n;
        next_ = finished_ = 0;
        failure_ = nullptr;
        ++round_;
    }
    start_.notify_all();
    take_jobs();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return finished_ == jobs_; });
    job_ = nullptr;
    if (failure_ != nullptr) {
        std::exception_ptr failure = failure_;
        failure_ = nullptr;
        lock.unlock();
        std::rethrow_exception(failure);
    }
}

}  // namespace vaskel_tool
