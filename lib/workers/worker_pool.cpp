#include "workers/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>

namespace vaskel {

namespace {

// Set while this thread holds a run slot, so that a body that runs a job of
// its own works on it with the slot it has rather than wait for another.
thread_local bool holds_slot = false;

}  // namespace

struct WorkerPool::Job {
    size_t count;
    size_t grain;
    Body body;
    void *context;
    std::atomic<size_t> next{0};
    size_t helpers = 0;  // workers inside work_on for this job; guarded by mutex_

    bool claimed() const { return next.load(std::memory_order_relaxed) >= count; }
};

WorkerPool &WorkerPool::instance()
{
    // Never destroyed: a process may end (exit after a refusal) while streams
    // still use the pool, and joining workers from a static destructor then
    // would hang.
    static WorkerPool *pool = new WorkerPool();
    return *pool;
}

WorkerPool::WorkerPool()
{
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The cores this process may run on, where a container or taskset
    // grants fewer than the machine has.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = std::max(1, CPU_COUNT(&allowed));
    free_slots_ = cores;
    // One fewer worker than slots: a thread that hands in a job can always
    // find a slot when the workers are all busy.
    unsigned n = std::max(1u, cores - 1);
    threads_.reserve(n);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { worker_loop(); });
    for (auto &t : threads_) t.detach();
}

void WorkerPool::work_on(Job &job)
{
    for (;;) {
        size_t begin = job.next.fetch_add(job.grain, std::memory_order_relaxed);
        if (begin >= job.count) return;
        job.body(job.context, begin, std::min(job.count, begin + job.grain));
    }
}

// Caller holds the lock and a slot; wakes one thread that may use it.
void WorkerPool::release_slot(std::unique_lock<std::mutex> &lock)
{
    (void)lock;
    ++free_slots_;
    holds_slot = false;
    if (!jobs_.empty()) work_ready_.notify_one();
    if (slot_waiters_ != 0) progress_.notify_all();
}

// Caller holds the lock.
void WorkerPool::forget(Job &job)
{
    auto it = std::find(jobs_.begin(), jobs_.end(), &job);
    if (it != jobs_.end()) jobs_.erase(it);
}

void WorkerPool::worker_loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [this] { return !jobs_.empty() && free_slots_ > 0; });
        // Take the jobs in turn so that concurrent streams all get workers.
        next_job_ = (next_job_ + 1) % jobs_.size();
        Job *job = jobs_[next_job_];
        if (job->claimed()) {
            jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(next_job_));
            continue;
        }
        --free_slots_;
        holds_slot = true;
        ++job->helpers;
        lock.unlock();
        work_on(*job);
        lock.lock();
        forget(*job);  // every range is claimed: no other worker need look at it
        if (--job->helpers == 0) progress_.notify_all();
        release_slot(lock);
    }
}

void WorkerPool::run(size_t count, Body body, void *context)
{
    if (count == 0) return;
    runs_.fetch_add(1, std::memory_order_relaxed);
    const bool had_slot = holds_slot;
    size_t participants = threads_.size() + 1;
    // Several ranges per participant balance uneven blocks; one range when
    // there is too little work to share.
    size_t grain = std::max<size_t>(1, count / (participants * 8));
    std::unique_lock<std::mutex> lock(mutex_);
    if (count <= grain) {
        if (!had_slot) {
            ++slot_waiters_;
            progress_.wait(lock, [this] { return free_slots_ > 0; });
            --slot_waiters_;
            --free_slots_;
            holds_slot = true;
        }
        lock.unlock();
        body(context, 0, count);
        lock.lock();
        if (!had_slot) release_slot(lock);
        return;
    }
    Job job;
    job.count = count;
    job.grain = grain;
    job.body = body;
    job.context = context;
    jobs_.push_back(&job);
    // This thread takes part with a slot of its own when one is free; then
    // one worker per further range, as far as there are workers and slots.
    bool mine = had_slot;
    if (!mine && free_slots_ > 0) {
        --free_slots_;
        holds_slot = mine = true;
    }
    const size_t ranges = (count + grain - 1) / grain;
    const size_t wakes = std::min({ranges - 1, threads_.size(), free_slots_});
    lock.unlock();
    for (size_t i = 0; i < wakes; ++i) work_ready_.notify_one();
    if (!mine) {
        // Take part once a slot frees; the workers may claim every range first.
        lock.lock();
        ++slot_waiters_;
        progress_.wait(lock, [&] { return free_slots_ > 0 || job.claimed(); });
        --slot_waiters_;
        if (!job.claimed()) {
            --free_slots_;
            holds_slot = mine = true;
        }
        lock.unlock();
    }
    if (mine) work_on(job);
    lock.lock();
    forget(job);
    if (mine && !had_slot) release_slot(lock);
    // Every range has been claimed; wait for the workers still running theirs.
    progress_.wait(lock, [&job] { return job.helpers == 0; });
}

}  // namespace vaskel
