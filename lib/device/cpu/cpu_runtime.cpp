#include "cpu_runtime.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "device_placement.h"
#include "engine_limits.h"
#include "symbol_name.h"
#include "workers/worker_pool.h"

namespace vaskel {
namespace cpu_runtime {

namespace {

// Limits of a compute capability 7.5 device.
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxBlockDimXY = 1024;
constexpr unsigned kMaxBlockDimZ = 64;
constexpr unsigned kMaxGridDimX = 2147483647u;
constexpr unsigned kMaxGridDimYZ = 65535;
constexpr size_t kMaxSharedPerBlock = size_t(kSharedPerBlock);

// Copies at least this long are split across the pool.
constexpr size_t kParallelCopyBytes = 4u << 20;
constexpr size_t kCopyPieceBytes = 1u << 20;

thread_local cudaError_t last_error = cudaSuccess;
thread_local BlockContext block_context;

cudaError_t fail(cudaError_t e)
{
    if (e != cudaSuccess) last_error = e;
    return e;
}

}  // namespace

// A stream: a queue of work run in issue order on a thread of its own.
// Tickets count the work pushed (issued) and finished (completed), so that a
// wait can name exactly the work issued before it.
struct StreamRecord {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable progress;
    std::deque<std::function<void()>> queue;
    uint64_t issued = 0;
    uint64_t completed = 0;
    // The smallest ticket a thread waits for: progress is told only when
    // that is reached, not after every task, which would wake a waiting host
    // thread once per launch.
    uint64_t next_wake = UINT64_MAX;
    bool stopping = false;
    std::thread thread;

    StreamRecord() : thread([this] { loop(); }) {}

    void loop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work_ready.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty()) return;  // stopping, and nothing left to run
            std::function<void()> task = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            if (++completed >= next_wake) {
                next_wake = UINT64_MAX;
                progress.notify_all();
            }
        }
    }

    // Queues the task; returns its ticket, reached once it has run.
    uint64_t push(std::function<void()> task)
    {
        uint64_t ticket;
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(std::move(task));
            ticket = ++issued;
        }
        work_ready.notify_one();
        return ticket;
    }

    uint64_t last_ticket()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return issued;
    }

    bool reached(uint64_t ticket)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return completed >= ticket;
    }

    void wait_for(uint64_t ticket)
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (completed < ticket) {
            next_wake = std::min(next_wake, ticket);
            progress.wait(lock);
        }
    }

    void stop_and_join()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        work_ready.notify_one();
        thread.join();
    }
};

namespace {

// One record of an event: reached when the stream gets to it. A wait takes
// the record that is latest when it is made and waits for that one alone, as
// CUDA does; a later record of the same event does not move it.
struct EventMark {
    std::mutex mutex;
    std::condition_variable done;
    bool reached = false;
    std::chrono::steady_clock::time_point when;

    void reach()
    {
        std::lock_guard<std::mutex> lock(mutex);
        when = std::chrono::steady_clock::now();
        reached = true;
        done.notify_all();
    }

    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [this] { return reached; });
    }

    bool is_reached()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reached;
    }
};

}  // namespace

struct EventRecord {
    std::mutex mutex;
    unsigned flags = 0;
    std::shared_ptr<EventMark> latest;  // none until the first record

    std::shared_ptr<EventMark> current()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return latest;
    }
};

namespace {

// Everything the device owns, so that calls can check handles and ranges as a
// driver does and a reset can release it all.
struct Registry {
    std::mutex mutex;
    std::map<uintptr_t, size_t> device_memory;  // start -> size
    std::map<uintptr_t, size_t> host_memory;
    // Shared, so that work waiting for a stream keeps its record alive after
    // the stream is destroyed.
    std::map<StreamRecord *, std::shared_ptr<StreamRecord>> streams;
    std::set<EventRecord *> events;
    std::set<TextureRecord *> textures;
};

Registry &registry()
{
    static Registry *r = new Registry();  // never destroyed, see WorkerPool::instance
    return *r;
}

// Whether [p, p + n) lies inside one block of the map. Caller holds the lock.
bool inside(const std::map<uintptr_t, size_t> &blocks, const void *p, size_t n)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    auto it = blocks.upper_bound(a);
    if (it == blocks.begin()) return false;
    --it;
    return a - it->first <= it->second && n <= it->second - (a - it->first);
}

bool is_device_range(const void *p, size_t n)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return inside(r.device_memory, p, n);
}

bool stream_known(cudaStream_t s)
{
    if (s == nullptr) return true;
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.streams.count(s) != 0;
}

std::vector<std::shared_ptr<StreamRecord>> all_streams()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::shared_ptr<StreamRecord>> all;
    for (auto &s : r.streams) all.push_back(s.second);
    return all;
}

// The legacy default stream (stream 0): a stream of its own, never
// destroyed, whose work starts only after all earlier work of the other
// streams, and before which their later work waits.
StreamRecord &legacy_stream()
{
    static StreamRecord *legacy = new StreamRecord();
    return *legacy;
}

// Issue order across all streams: work is queued one call at a time, so that
// what the legacy stream waits for and what waits for it form one order.
std::mutex &issue_order()
{
    static std::mutex *order = new std::mutex();
    return *order;
}

// Work issued so far, stream by stream: a cut of the device's progress.
struct IssuedWork {
    std::vector<std::pair<std::shared_ptr<StreamRecord>, uint64_t>> streams;
    uint64_t legacy = 0;

    void wait() const
    {
        for (auto &s : streams) s.first->wait_for(s.second);
        legacy_stream().wait_for(legacy);
    }
    bool reached() const
    {
        for (auto &s : streams)
            if (!s.first->reached(s.second)) return false;
        return legacy_stream().reached(legacy);
    }
};

// Caller holds issue_order().
IssuedWork issued_work_locked()
{
    IssuedWork work;
    for (auto &s : all_streams()) {
        uint64_t ticket = s->last_ticket();
        if (!s->reached(ticket)) work.streams.emplace_back(std::move(s), ticket);
    }
    work.legacy = legacy_stream().last_ticket();
    return work;
}

IssuedWork issued_work()
{
    std::lock_guard<std::mutex> order(issue_order());
    return issued_work_locked();
}

void wait_all_streams() { issued_work().wait(); }

cudaError_t check_copy(void *dst, const void *src, size_t count, cudaMemcpyKind kind)
{
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
    switch (kind) {
    case cudaMemcpyHostToHost:
    case cudaMemcpyDefault:
        return cudaSuccess;
    case cudaMemcpyHostToDevice:
        return is_device_range(dst, count) ? cudaSuccess : cudaErrorInvalidValue;
    case cudaMemcpyDeviceToHost:
        return is_device_range(src, count) ? cudaSuccess : cudaErrorInvalidValue;
    case cudaMemcpyDeviceToDevice:
        return is_device_range(dst, count) && is_device_range(src, count) ? cudaSuccess
                                                                          : cudaErrorInvalidValue;
    }
    return cudaErrorInvalidMemcpyDirection;
}

struct CopyJob {
    char *dst;
    const char *src;
    size_t count;
};

void copy_bytes(void *dst, const void *src, size_t count)
{
    if (count < kParallelCopyBytes) {
        std::memcpy(dst, src, count);
        return;
    }
    CopyJob job{static_cast<char *>(dst), static_cast<const char *>(src), count};
    size_t pieces = (count + kCopyPieceBytes - 1) / kCopyPieceBytes;
    WorkerPool::instance().run(
        pieces,
        [](void *c, size_t begin, size_t end) {
            CopyJob *j = static_cast<CopyJob *>(c);
            size_t from = begin * kCopyPieceBytes;
            size_t to = std::min(j->count, end * kCopyPieceBytes);
            std::memcpy(j->dst + from, j->src + from, to - from);
        },
        &job);
}

// Queues f behind the stream's earlier work, and returns at once. On the
// legacy default stream f also waits for all work issued before it on the
// other streams; on another stream it waits for the legacy stream's work
// issued before it. Returns the ticket of f on its stream.
uint64_t submit(cudaStream_t stream, std::function<void()> f)
{
    std::lock_guard<std::mutex> order(issue_order());
    StreamRecord &legacy = legacy_stream();
    if (stream == nullptr) {
        IssuedWork before = issued_work_locked();
        before.legacy = 0;  // the legacy stream's own order holds that
        if (before.streams.empty()) return legacy.push(std::move(f));
        return legacy.push([before = std::move(before), f = std::move(f)] {
            before.wait();
            f();
        });
    }
    const uint64_t legacy_ticket = legacy.last_ticket();
    if (legacy.reached(legacy_ticket)) return stream->push(std::move(f));
    return stream->push([legacy_ticket, f = std::move(f)] {
        legacy_stream().wait_for(legacy_ticket);
        f();
    });
}

// Legacy default stream work that has finished when the call returns:
// synchronous copies, memsets, copies to symbols. On an idle device it runs
// here and now, holding the issue order so that no later work can start
// before it ends; else it is queued on the legacy stream and waited for.
void run_synchronously(std::function<void()> f)
{
    {
        std::lock_guard<std::mutex> order(issue_order());
        if (issued_work_locked().reached()) {
            f();
            return;
        }
    }
    legacy_stream().wait_for(submit(nullptr, std::move(f)));
}

}  // namespace

// ---- errors ------------------------------------------------------------

cudaError_t cudaGetLastError()
{
    cudaError_t e = last_error;
    last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() { return last_error; }

const char *cudaGetErrorName(cudaError_t error)
{
    switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError: return "cudaErrorInitializationError";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidSymbol: return "cudaErrorInvalidSymbol";
    case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case cudaErrorNotReady: return "cudaErrorNotReady";
    case cudaErrorNotSupported: return "cudaErrorNotSupported";
    }
    return "cudaErrorUnknown";
}

const char *cudaGetErrorString(cudaError_t error)
{
    switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidSymbol: return "invalid device symbol";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorNotSupported: return "operation not supported";
    }
    return "unrecognized error code";
}

// ---- device ------------------------------------------------------------

cudaError_t cudaGetDeviceCount(int *count)
{
    if (count == nullptr) return fail(cudaErrorInvalidValue);
    *count = 1;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) { return device == 0 ? cudaSuccess : fail(cudaErrorInvalidDevice); }

cudaError_t cudaSetDeviceFlags(unsigned flags)
{
    const unsigned known = cudaDeviceScheduleSpin | cudaDeviceScheduleYield |
                           cudaDeviceScheduleBlockingSync | cudaDeviceMapHost |
                           cudaDeviceLmemResizeToMax;
    return (flags & ~known) == 0 ? cudaSuccess : fail(cudaErrorInvalidValue);
}

cudaError_t cudaDeviceSynchronize()
{
    wait_all_streams();
    return cudaSuccess;
}

cudaError_t cudaDeviceReset()
{
    wait_all_streams();
    Registry &r = registry();
    std::map<StreamRecord *, std::shared_ptr<StreamRecord>> streams;
    std::set<EventRecord *> events;
    std::set<TextureRecord *> textures;
    std::map<uintptr_t, size_t> device_memory, host_memory;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        streams.swap(r.streams);
        events.swap(r.events);
        textures.swap(r.textures);
        device_memory.swap(r.device_memory);
        host_memory.swap(r.host_memory);
    }
    for (auto &s : streams) s.second->stop_and_join();
    for (EventRecord *e : events) delete e;
    for (TextureRecord *t : textures) delete t;
    for (auto &b : device_memory) std::free(reinterpret_cast<void *>(b.first));
    for (auto &b : host_memory) std::free(reinterpret_cast<void *>(b.first));
    last_error = cudaSuccess;
    return cudaSuccess;
}

// ---- memory ------------------------------------------------------------

namespace {

cudaError_t allocate(std::map<uintptr_t, size_t> Registry::*blocks, void **ptr, size_t size)
{
    if (ptr == nullptr) return fail(cudaErrorInvalidValue);
    if (size == 0) {
        *ptr = nullptr;
        return cudaSuccess;
    }
    // Exactly the asked size, so that AddressSanitizer catches the first
    // byte past it; 256-byte alignment as device allocations have. Big
    // buffers go on huge pages: chunks stream through them, and 4 KiB pages
    // would cost a fault per page on first touch and a TLB miss per stride.
    void *p = vaskel::allocate_coding_block(int64_t(std::min<size_t>(size, size_t(INT64_MAX))), 256);
    if (p == nullptr) {
        *ptr = nullptr;
        return fail(cudaErrorMemoryAllocation);
    }
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    (r.*blocks)[reinterpret_cast<uintptr_t>(p)] = size;
    *ptr = p;
    return cudaSuccess;
}

cudaError_t release(std::map<uintptr_t, size_t> Registry::*blocks, void *ptr)
{
    if (ptr == nullptr) return cudaSuccess;
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if ((r.*blocks).erase(reinterpret_cast<uintptr_t>(ptr)) == 0)
            return fail(cudaErrorInvalidValue);
    }
    std::free(ptr);
    return cudaSuccess;
}

}  // namespace

cudaError_t cudaMalloc(void **ptr, size_t size) { return allocate(&Registry::device_memory, ptr, size); }

cudaError_t cudaFree(void *ptr)
{
    // Freeing device memory waits for the device, as the CUDA runtime does.
    if (ptr != nullptr) wait_all_streams();
    return release(&Registry::device_memory, ptr);
}

cudaError_t cudaHostAlloc(void **ptr, size_t size, unsigned flags)
{
    const unsigned known = cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined;
    if ((flags & ~known) != 0) return fail(cudaErrorInvalidValue);
    return allocate(&Registry::host_memory, ptr, size);
}

cudaError_t cudaMallocHost(void **ptr, size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

cudaError_t cudaFreeHost(void *ptr)
{
    if (ptr != nullptr) wait_all_streams();
    return release(&Registry::host_memory, ptr);
}

cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind)
{
    cudaError_t e = check_copy(dst, src, count, kind);
    if (e != cudaSuccess) return fail(e);
    if (count != 0) run_synchronously([dst, src, count] { copy_bytes(dst, src, count); });
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream)
{
    cudaError_t e = check_copy(dst, src, count, kind);
    if (e != cudaSuccess) return fail(e);
    if (!stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
    if (count == 0) return cudaSuccess;
    submit(stream, [dst, src, count] { copy_bytes(dst, src, count); });
    return cudaSuccess;
}

cudaError_t cudaMemset(void *dst, int value, size_t count)
{
    if (count == 0) return cudaSuccess;
    if (!is_device_range(dst, count)) return fail(cudaErrorInvalidValue);
    run_synchronously([dst, value, count] { std::memset(dst, value, count); });
    return cudaSuccess;
}

cudaError_t copy_to_symbol(void *symbol, size_t symbol_size, const void *src, size_t count,
                           size_t offset, cudaMemcpyKind kind)
{
    if (offset > symbol_size || count > symbol_size - offset) return fail(cudaErrorInvalidValue);
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
        return fail(cudaErrorInvalidMemcpyDirection);
    if (count == 0) return cudaSuccess;
    if (src == nullptr) return fail(cudaErrorInvalidValue);
    if (kind == cudaMemcpyDeviceToDevice && !is_device_range(src, count))
        return fail(cudaErrorInvalidValue);
    run_synchronously([=] { std::memcpy(static_cast<char *>(symbol) + offset, src, count); });
    return cudaSuccess;
}

// ---- streams and events ----------------------------------------------------

cudaError_t cudaStreamCreate(cudaStream_t *stream)
{
    if (stream == nullptr) return fail(cudaErrorInvalidValue);
    auto s = std::make_shared<StreamRecord>();
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.streams[s.get()] = s;
    *stream = s.get();
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream)
{
    Registry &r = registry();
    std::shared_ptr<StreamRecord> s;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = stream == nullptr ? r.streams.end() : r.streams.find(stream);
        if (it == r.streams.end()) return fail(cudaErrorInvalidResourceHandle);
        s = std::move(it->second);
        r.streams.erase(it);
    }
    // Work already queued still runs to its end, as on a GPU.
    s->stop_and_join();
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream)
{
    if (!stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
    // Stream 0 waits for every stream, as the legacy stream's next work would.
    if (stream == nullptr)
        wait_all_streams();
    else
        stream->wait_for(stream->last_ticket());
    return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream)
{
    if (!stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
    if (stream == nullptr) return issued_work().reached() ? cudaSuccess : cudaErrorNotReady;
    return stream->reached(stream->last_ticket()) ? cudaSuccess : cudaErrorNotReady;
}

namespace {

bool event_known(cudaEvent_t e)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return e != nullptr && r.events.count(e) != 0;
}

}  // namespace

cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned flags)
{
    const unsigned known = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
    if (event == nullptr || (flags & ~known) != 0) return fail(cudaErrorInvalidValue);
    EventRecord *e = new EventRecord();
    e->flags = flags;
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.events.insert(e);
    *event = e;
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t *event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventDestroy(cudaEvent_t event)
{
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (event == nullptr || r.events.erase(event) == 0) return fail(cudaErrorInvalidResourceHandle);
    }
    delete event;  // records still queued hold their marks, not the event
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream)
{
    if (!event_known(event) || !stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
    auto mark = std::make_shared<EventMark>();
    {
        std::lock_guard<std::mutex> lock(event->mutex);
        event->latest = mark;
    }
    submit(stream, [mark] { mark->reach(); });
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event)
{
    if (!event_known(event)) return fail(cudaErrorInvalidResourceHandle);
    if (auto mark = event->current()) mark->wait();  // one never recorded is complete
    return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event)
{
    if (!event_known(event)) return fail(cudaErrorInvalidResourceHandle);
    auto mark = event->current();
    return mark == nullptr || mark->is_reached() ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaEventElapsedTime(float *ms, cudaEvent_t start, cudaEvent_t end)
{
    if (ms == nullptr) return fail(cudaErrorInvalidValue);
    if (!event_known(start) || !event_known(end)) return fail(cudaErrorInvalidResourceHandle);
    std::shared_ptr<EventMark> marks[2] = {start->current(), end->current()};
    for (int i = 0; i < 2; ++i) {
        if (((i == 0 ? start : end)->flags & cudaEventDisableTiming) != 0 || marks[i] == nullptr)
            return fail(cudaErrorInvalidResourceHandle);
        if (!marks[i]->is_reached()) return fail(cudaErrorNotReady);
    }
    *ms = std::chrono::duration<float, std::milli>(marks[1]->when - marks[0]->when).count();
    return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned flags)
{
    if (!stream_known(stream) || !event_known(event)) return fail(cudaErrorInvalidResourceHandle);
    if (flags != 0) return fail(cudaErrorInvalidValue);
    auto mark = event->current();
    if (mark != nullptr && !mark->is_reached()) submit(stream, [mark] { mark->wait(); });
    return cudaSuccess;
}

// ---- texture objects ---------------------------------------------------------

cudaError_t cudaCreateTextureObject(cudaTextureObject_t *texture, const cudaResourceDesc *resource,
                                    const cudaTextureDesc *desc, const cudaResourceViewDesc *view)
{
    if (texture == nullptr || resource == nullptr || desc == nullptr || view != nullptr)
        return fail(cudaErrorInvalidValue);
    if (resource->resType != cudaResourceTypeLinear) return fail(cudaErrorNotSupported);
    const auto &linear = resource->res.linear;
    const cudaChannelFormatDesc &f = linear.desc;
    bool one_int_channel = f.x == 32 && f.y == 0 && f.z == 0 && f.w == 0 &&
                           f.f == cudaChannelFormatKindSigned;
    if (!one_int_channel || desc->readMode != cudaReadModeElementType || desc->normalizedCoords != 0)
        return fail(cudaErrorNotSupported);
    if (linear.sizeInBytes == 0 || linear.sizeInBytes % sizeof(int) != 0 ||
        !is_device_range(linear.devPtr, linear.sizeInBytes))
        return fail(cudaErrorInvalidValue);
    TextureRecord *t = new TextureRecord{static_cast<const int *>(linear.devPtr),
                                         static_cast<long long>(linear.sizeInBytes / sizeof(int))};
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.textures.insert(t);
    *texture = reinterpret_cast<cudaTextureObject_t>(t);
    return cudaSuccess;
}

cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texture)
{
    TextureRecord *t = reinterpret_cast<TextureRecord *>(texture);
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.textures.erase(t) == 0) return fail(cudaErrorInvalidValue);
    }
    delete t;
    return cudaSuccess;
}

// ---- kernels -----------------------------------------------------------------

const BlockContext &current_block() { return block_context; }

namespace {

[[noreturn]] void break_block_rule(const char *what)
{
    std::fprintf(stderr, "vaskel: CPU device: kernel %s: %s\n", function_name(block_context.kernel).c_str(), what);
    std::abort();
}

}  // namespace

void enter_region()
{
    if (block_context.in_region) break_block_rule("a thread region inside a thread region");
    block_context.in_region = true;
}

void leave_region() { block_context.in_region = false; }

void check_barrier()
{
    if (block_context.in_region)
        break_block_rule("block_barrier() inside a thread region, where GPU threads would not all reach it");
}

namespace {

struct GridJob {
    dim3 grid;
    dim3 block;
    size_t shared_bytes;
    const void *kernel;
    void (*run_block)(void *);
    void *closure;
};

#ifdef VASKEL_STRICT_DEVICE
// A word that no staging writes and that differs from word to word and block
// to block, so that XORs of unstaged words do not cancel.
uint64_t mix(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void poison_shared(uint64_t *words, size_t count, size_t block)
{
    uint64_t x = mix(block + 1);
    for (size_t i = 0; i < count; ++i) words[i] = mix(x += 0x9E3779B97F4A7C15ull);
}
#endif

void run_blocks(void *context, size_t begin, size_t end)
{
    const GridJob &job = *static_cast<const GridJob *>(context);
    // Each range gets its own shared memory of exactly the launch's size, so
    // a block that strays past it is caught by the sanitizers.
    const size_t shared_words = (job.shared_bytes + 7) / 8;
    std::unique_ptr<uint64_t[]> shared;
    if (job.shared_bytes != 0) shared.reset(new uint64_t[shared_words]);
    BlockContext &ctx = block_context;
    ctx.block_dim = job.block;
    ctx.shared = shared.get();
    ctx.kernel = job.kernel;
    ctx.in_region = false;
    const size_t plane = static_cast<size_t>(job.grid.x) * job.grid.y;
    for (size_t b = begin; b < end; ++b) {
        ctx.block_idx = dim3(static_cast<unsigned>(b % job.grid.x),
                             static_cast<unsigned>((b % plane) / job.grid.x),
                             static_cast<unsigned>(b / plane));
#ifdef VASKEL_STRICT_DEVICE
        poison_shared(shared.get(), shared_words, b);
#endif
        job.run_block(job.closure);
    }
    ctx.shared = nullptr;
    ctx.kernel = nullptr;
}

}  // namespace

cudaError_t launch_grid(dim3 grid, dim3 block, size_t shared_bytes, cudaStream_t stream, const void *kernel,
                        void (*run_block)(void *), void *closure, void (*destroy)(void *))
{
    std::unique_ptr<void, void (*)(void *)> owned(closure, destroy);
    bool block_ok = block.x >= 1 && block.y >= 1 && block.z >= 1 && block.x <= kMaxBlockDimXY &&
                    block.y <= kMaxBlockDimXY && block.z <= kMaxBlockDimZ &&
                    static_cast<unsigned long long>(block.x) * block.y * block.z <= kMaxThreadsPerBlock;
    bool grid_ok = grid.x >= 1 && grid.y >= 1 && grid.z >= 1 && grid.x <= kMaxGridDimX &&
                   grid.y <= kMaxGridDimYZ && grid.z <= kMaxGridDimYZ;
    if (!block_ok || !grid_ok || shared_bytes > kMaxSharedPerBlock)
        return fail(cudaErrorInvalidConfiguration);
    if (!stream_known(stream)) return fail(cudaErrorInvalidResourceHandle);
    auto job = std::make_shared<GridJob>(GridJob{grid, block, shared_bytes, kernel, run_block, owned.release()});
    auto destroy_closure = std::shared_ptr<void>(job->closure, destroy);
    size_t blocks = static_cast<size_t>(grid.x) * grid.y * grid.z;
    submit(stream, [job, destroy_closure, blocks] { WorkerPool::instance().run(blocks, run_blocks, job.get()); });
    return cudaSuccess;
}

}  // namespace cpu_runtime
}  // namespace vaskel
