// One pool of worker threads for the whole process. Every stream of the CPU
// device hands its kernel grids (and big copies) to it, and the CPU engine
// its runs, and each takes part itself, so four streams that each launch
// thousands of blocks, or plans run from many threads, share the cores
// instead of each starting threads of its own.
//
// A thread runs items only while it holds one of the pool's run slots, as
// many as the cores the process may use, and the threads that hand in work
// count against them too: however many streams or callers run at once, no
// more threads run items than there are cores.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace vaskel {

class WorkerPool {
public:
    // body(begin, end) runs items [begin, end); it is called from several
    // threads at once, each with its own range.
    using Body = void (*)(void *context, size_t begin, size_t end);

    static WorkerPool &instance();

    // Runs items [0, count) on the pool and the calling thread; returns when
    // every item has run. May be called from any thread, a body included.
    void run(size_t count, Body body, void *context);

    size_t workers() const { return threads_.size(); }

    // Calls of run so far, for the tests that tell whether a caller used
    // the pool.
    size_t runs() const { return runs_.load(std::memory_order_relaxed); }

private:
    struct Job;
    WorkerPool();
    void worker_loop();
    static void work_on(Job &job);
    void release_slot(std::unique_lock<std::mutex> &lock);
    void forget(Job &job);

    std::mutex mutex_;
    std::condition_variable work_ready_;  // for workers: a job with ranges left, and a free slot
    std::condition_variable progress_;    // for callers: a free slot, or their job done
    std::vector<Job *> jobs_;
    size_t next_job_ = 0;
    size_t free_slots_ = 0;
    size_t slot_waiters_ = 0;  // callers waiting in progress_ for a slot
    std::vector<std::thread> threads_;
    std::atomic<size_t> runs_{0};
};

}  // namespace vaskel
