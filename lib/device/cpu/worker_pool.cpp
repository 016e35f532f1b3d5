#include "worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>

namespace vaskel {
namespace cpu {

struct WorkerPool::Job {
    size_t count;
    size_t grain;
    Body body;
    void *context;
    std::atomic<size_t> next{0};
    size_t helpers = 0;  // workers inside work_on for this job; guarded by mutex_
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
    // The thread that hands in a job works on it too, so one fewer worker
    // than cores keeps a single stream from oversubscribing them.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The cores this process may run on, where a container or taskset
    // grants fewer than the machine has.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = std::max(1, CPU_COUNT(&allowed));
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

void WorkerPool::worker_loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [this] { return !jobs_.empty(); });
        // Take the jobs in turn so that concurrent streams all get workers.
        next_job_ = (next_job_ + 1) % jobs_.size();
        Job *job = jobs_[next_job_];
        if (job->next.load(std::memory_order_relaxed) >= job->count) {
            jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(next_job_));
            continue;
        }
        ++job->helpers;
        lock.unlock();
        work_on(*job);
        lock.lock();
        if (--job->helpers == 0) job_left_.notify_all();
    }
}

void WorkerPool::run(size_t count, Body body, void *context)
{
    if (count == 0) return;
    size_t participants = threads_.size() + 1;
    // Several ranges per participant balance uneven blocks; one range when
    // there is too little work to share.
    size_t grain = std::max<size_t>(1, count / (participants * 8));
    if (count <= grain) {
        body(context, 0, count);
        return;
    }
    Job job;
    job.count = count;
    job.grain = grain;
    job.body = body;
    job.context = context;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(&job);
    }
    work_ready_.notify_all();
    work_on(job);
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = std::find(jobs_.begin(), jobs_.end(), &job);
    if (it != jobs_.end()) jobs_.erase(it);
    // Every range has been claimed; wait for the workers still running theirs.
    job_left_.wait(lock, [&job] { return job.helpers == 0; });
}

}  // namespace cpu
}  // namespace vaskel
