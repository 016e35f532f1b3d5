// The CPU device's semantics, checked with small block programs through the
// same seam the engines use: what a test of an engine relies on when it
// passes here and is meant to pass on a GPU too.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "device/seam.h"

namespace vaskel {
namespace cpu_device {
namespace {

using namespace std::chrono_literals;

// ---- kernels -----------------------------------------------------------------

// Appends `tag` to a log: one block of one thread.
VASKEL_KERNEL append_tag(int *log, std::atomic<int> *length, int tag)
{
    // fetch_add hands out a distinct slot per call, so the position of a tag in the log records
    // when its launch ran relative to the others, and the final length is the number of launches
    // that ran.
    for_each_thread([&](unsigned) { log[length->fetch_add(1)] = tag; });
}

// Spins until *flag is set, or about 10 s pass; records whether it was seen.
VASKEL_KERNEL wait_for_flag(std::atomic<int> *flag, int *seen)
{
    for_each_thread([&](unsigned) {
        // The deadline turns a flag that is not set in time into a recorded result instead of a
        // hang. The flag is read again after the loop, so *seen ends as 0 on a timeout and 1 once
        // set_flag has run.
        auto until = std::chrono::steady_clock::now() + 10s;
        while (flag->load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        *seen = flag->load();
    });
}

VASKEL_KERNEL set_flag(std::atomic<int> *flag)
{
    // A store, not an increment: however many threads and blocks run this, the flag ends at 1.
    for_each_thread([&](unsigned) { flag->store(1); });
}

// Sleeps, then writes `value` into a device word.
VASKEL_KERNEL slow_store(int *word, int value)
{
    for_each_thread([&](unsigned) {
        // The delay opens a window in which a copy or event that fails to wait for this kernel
        // reads the word too early. EventsMarkStreamProgress also measures it.
        std::this_thread::sleep_for(50ms);
        *word = value;
    });
}

// Phase 1 stages one word per thread into shared memory; phase 2 reads the
// neighbour's word, which is only there if the barrier held.
VASKEL_KERNEL rotate_through_shared(const int *in, int *out)
{
    // The launch must ask for at least n ints of shared memory, such as 256 * 4 = 1024 bytes for
    // blocks of 256 threads.
    int *shared = dynamic_shared<int>();
    // Blocks own consecutive slices of the arrays: with 256 threads, block 2 covers words 512 to
    // 767. Both arrays therefore need grid size times block size elements.
    const unsigned n = block_size(), first = block_index() * n;
    for_each_thread([&](unsigned t) { shared[t] = in[first + t]; });
    block_barrier();
    // The modulo keeps the last thread inside its own block: with n = 256, thread 255 reads
    // shared[0], so no word comes from another block's slice.
    for_each_thread([&](unsigned t) { out[first + t] = shared[(t + 1) % n]; });
}

VASKEL_KERNEL count_blocks(std::atomic<int> *hits)
{
    for_each_thread([&](unsigned t) {
        // Counting on thread 0 alone makes the hit count independent of the block size; with 32
        // threads counting, one run of a block would add 32.
        if (t == 0) hits[block_index()].fetch_add(1);
    });
}

// ---- helpers -------------------------------------------------------------------

template <class T> T *device_array(size_t n)
{
    void *p = nullptr;
    // EXPECT_EQ and not ASSERT_EQ, because a fatal assertion returns from the function without a
    // value and this one returns a pointer. The memory is uninitialised, and the caller releases
    // it with cudaFree.
    EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess);
    return static_cast<T *>(p);
}

// Two streams owned for the length of a test. Locals declared after this object are destroyed
// before it, so its destructor comes too late to protect buffers that queued work still uses;
// tests must synchronize before those locals go out of scope. The constructor and destructor use
// EXPECT_EQ because fatal assertions cannot be used there.
struct Streams {
    cudaStream_t s[2];
    Streams()
    {
        for (auto &x : s) EXPECT_EQ(cudaStreamCreate(&x), cudaSuccess);
    }
    ~Streams()
    {
        for (auto &x : s) EXPECT_EQ(cudaStreamDestroy(x), cudaSuccess);
    }
};

// ---- streams -------------------------------------------------------------------

TEST(CpuDevice, StreamRunsItsWorkInIssueOrder)
{
    Streams st;
    // There are twice as many slots as launches, filled with a value that is not a tag, so an
    // unwritten slot stands out.
    std::vector<int> log(64, -1);
    std::atomic<int> length{0};
    std::vector<int> host(1, 0);
    int *word = device_array<int>(1);
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(launch_kernel(append_tag, dim3(1), dim3(1), 0, st.s[0], log.data(), &length, i), cudaSuccess);
        // The store and the copy sit between tags 10 and 11. The copy finds 77 only if it waits
        // out the store's 50 ms, although the issuing loop has long moved on.
        if (i == 10) {
            // a copy queued between launches lands between them
            ASSERT_EQ(launch_kernel(slow_store, dim3(1), dim3(1), 0, st.s[0], word, 77), cudaSuccess);
            ASSERT_EQ(cudaMemcpyAsync(host.data(), word, sizeof(int), cudaMemcpyDeviceToHost, st.s[0]), cudaSuccess);
        }
    }
    // The kernels write to host locals, so log, length and host may be read only once the stream
    // has drained.
    ASSERT_EQ(cudaStreamSynchronize(st.s[0]), cudaSuccess);
    ASSERT_EQ(length.load(), 32);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(log[i], i);
    EXPECT_EQ(host[0], 77);
    EXPECT_EQ(cudaFree(word), cudaSuccess);
}

TEST(CpuDevice, StreamsRunConcurrently)
{
    // The first stream's kernel can only finish once the second stream's
    // kernel has run: one at a time, it would time out.
    cpu_set_t allowed;
    // The affinity mask gives the cores this process may use, which in a container or under
    // taskset can be fewer than the machine has.
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    // Each running kernel holds a core; CUDA promises no more either.
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "two kernels at once need two cores";
    Streams st;
    std::atomic<int> flag{0};
    int seen = -1;
    ASSERT_EQ(launch_kernel(wait_for_flag, dim3(1), dim3(1), 0, st.s[0], &flag, &seen), cudaSuccess);
    // Gives the first kernel time to start, so that set_flag arrives while wait_for_flag is
    // already running and not before it.
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(launch_kernel(set_flag, dim3(1), dim3(1), 0, st.s[1], &flag), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // If the streams ran one after the other, wait_for_flag would give up after its 10 s and leave
    // 0 here.
    EXPECT_EQ(seen, 1);
}

TEST(CpuDevice, DefaultStreamWaitsForAllStreams)
{
    Streams st;
    int *words = device_array<int>(2);
    // The two stores go to different streams, so waiting for just one of them would leave the
    // other word unwritten when the copy reads it.
    ASSERT_EQ(launch_kernel(slow_store, dim3(1), dim3(1), 0, st.s[0], words, 5), cudaSuccess);
    ASSERT_EQ(launch_kernel(slow_store, dim3(1), dim3(1), 0, st.s[1], words + 1, 6), cudaSuccess);
    int host[2] = {0, 0};
    // a synchronous copy is legacy-default-stream work, finished on return
    ASSERT_EQ(cudaMemcpy(host, words, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host[0], 5);
    EXPECT_EQ(host[1], 6);
    EXPECT_EQ(cudaFree(words), cudaSuccess);
}

// CUDA's legacy default stream: a launch on it returns at once; its work
// starts after the earlier work of the other streams, and their later work
// waits for it.
TEST(CpuDevice, DefaultStreamIsAsynchronousAndOrderedWithTheOthers)
{
    Streams st;
    // flag is the gate the test holds shut, and done shows whether the default stream has got past
    // it. The order under test is the waiting kernel on st.s[0], then the two default-stream
    // launches, then the copy on st.s[1].
    std::atomic<int> flag{0}, done{0};
    int seen = -1, copied = -1;
    int *word = device_array<int>(1);
    ASSERT_EQ(launch_kernel(wait_for_flag, dim3(1), dim3(1), 0, st.s[0], &flag, &seen), cudaSuccess);
    ASSERT_EQ(launch_kernel(slow_store, dim3(1), dim3(1), 0, nullptr, word, 9), cudaSuccess);
    ASSERT_EQ(launch_kernel(set_flag, dim3(1), dim3(1), 0, nullptr, &done), cudaSuccess);
    // later work of another stream, to run after stream 0's
    ASSERT_EQ(cudaMemcpyAsync(&copied, word, sizeof copied, cudaMemcpyDeviceToHost, st.s[1]), cudaSuccess);
    // the launches have returned; stream 0 waits behind the first stream
    std::this_thread::sleep_for(20ms);
    // The gate is still shut, so neither the default stream nor the copy behind it may have
    // finished. The wait kernel's 10 s limit leaves ample room for these checks after the 20 ms
    // sleep.
    EXPECT_EQ(done.load(), 0) << "stream 0 ran before earlier work of another stream";
    EXPECT_EQ(cudaStreamQuery(nullptr), cudaErrorNotReady);
    EXPECT_EQ(cudaStreamQuery(st.s[1]), cudaErrorNotReady) << "another stream ran ahead of stream 0";
    flag.store(1);
    // Waiting for this one stream covers the whole chain: its copy follows the default stream's
    // store, which follows the kernel on st.s[0]. That is why seen, done and copied can all be
    // read next.
    ASSERT_EQ(cudaStreamSynchronize(st.s[1]), cudaSuccess);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(copied, 9);
    EXPECT_EQ(cudaStreamQuery(nullptr), cudaSuccess);
    EXPECT_EQ(cudaFree(word), cudaSuccess);
}

TEST(CpuDevice, EventsMarkStreamProgress)
{
    Streams st;
    cudaEvent_t a, b;
    ASSERT_EQ(cudaEventCreateWithFlags(&a, cudaEventBlockingSync), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&b), cudaSuccess);
    int *word = device_array<int>(1);
    // Event a is recorded before the kernel and b after it, so the time between them includes the
    // kernel's 50 ms sleep.
    ASSERT_EQ(cudaEventRecord(a, st.s[0]), cudaSuccess);
    ASSERT_EQ(launch_kernel(slow_store, dim3(1), dim3(1), 0, st.s[0], word, 1), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(b, st.s[0]), cudaSuccess);
    // the second stream waits for the first one's event
    ASSERT_EQ(cudaStreamWaitEvent(st.s[1], b), cudaSuccess);
    // The second stream holds nothing but the wait for b, so once it has drained, b must have
    // completed and its query cannot report not ready.
    ASSERT_EQ(cudaStreamSynchronize(st.s[1]), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(b), cudaSuccess);
    float ms = 0;
    ASSERT_EQ(cudaEventElapsedTime(&ms, a, b), cudaSuccess);
    // The bound lies 10 ms under the kernel's sleep, to leave slack in the timestamps.
    EXPECT_GE(ms, 40.0f);
    EXPECT_EQ(cudaEventDestroy(a), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(b), cudaSuccess);
    EXPECT_EQ(cudaFree(word), cudaSuccess);
}

// A wait takes the event's latest record when it is made: recording the
// event again on a stream that waits for it must not make that stream wait
// for itself, nor move a wait already made.
TEST(CpuDevice, EventWaitsTakeTheRecordCurrentAtTheCall)
{
    Streams st;
    cudaStream_t third;
    ASSERT_EQ(cudaStreamCreate(&third), cudaSuccess);
    cudaEvent_t e;
    ASSERT_EQ(cudaEventCreate(&e), cudaSuccess);
    int *word = device_array<int>(1);
    int host = 0;
    std::atomic<int> flag{0};
    int seen = -1;
    // This store holds back the first record of e. The streams that wait for that record cannot go
    // on until the word holds 7.
    ASSERT_EQ(launch_kernel(slow_store, dim3(1), dim3(1), 0, st.s[0], word, 7), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(e, st.s[0]), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(st.s[1], e), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(third, e), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(&host, word, sizeof host, cudaMemcpyDeviceToHost, st.s[1]), cudaSuccess);
    // This stream already waits for e. If its wait followed the newest record, it would now depend
    // on work queued behind itself and would not finish.
    ASSERT_EQ(cudaEventRecord(e, st.s[1]), cudaSuccess);
    // a later record behind work that waits for the host
    ASSERT_EQ(launch_kernel(wait_for_flag, dim3(1), dim3(1), 0, st.s[1], &flag, &seen), cudaSuccess);
    // The newest record now sits behind a kernel that runs until the host sets flag, so e stays
    // pending while the first record can complete.
    ASSERT_EQ(cudaEventRecord(e, st.s[1]), cudaSuccess);

    // the third stream waits for the first record only, though a later one
    // is pending
    const auto until = std::chrono::steady_clock::now() + 5s;
    // The 5 s limit is shorter than the 10 s after which wait_for_flag gives up. A wait that had
    // moved to the newest record is therefore still seen as pending here, and not released by that
    // kernel's own timeout.
    while (cudaStreamQuery(third) == cudaErrorNotReady && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(cudaStreamQuery(third), cudaSuccess) << "a wait moved to a later record";
    EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady);
    flag.store(1);
    // This waits for the newest record, which follows both the copy and the waiting kernel on
    // st.s[1], so host and seen are final afterwards.
    ASSERT_EQ(cudaEventSynchronize(e), cudaSuccess);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(host, 7) << "the wait did not hold the copy behind the first stream's store";
    EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(third), cudaSuccess);
    EXPECT_EQ(cudaFree(word), cudaSuccess);
}

// ---- launches ------------------------------------------------------------------

TEST(CpuDevice, EveryBlockOfALargeGridRunsOnce)
{
    Streams st;
    const unsigned blocks = 100000;
    std::vector<std::atomic<int>> hits(blocks);
    // Both streams run the same grid over one set of counters, so the right total is 2 per block.
    // A skipped block shows as less and a repeated one as more.
    for (int s = 0; s < 2; ++s)
        ASSERT_EQ(launch_kernel(count_blocks, dim3(blocks), dim3(32), 0, st.s[s], hits.data()), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (unsigned b = 0; b < blocks; ++b) ASSERT_EQ(hits[b].load(), 2) << "block " << b;
}

// Counts the blocks running at once, each busy for a while.
VASKEL_KERNEL busy_block(std::atomic<int> *running, std::atomic<int> *most)
{
    for_each_thread([&](unsigned t) {
        if (t != 0) return;
        // fetch_add returns the count before this block joined, so adding 1 includes the block
        // itself.
        const int now = running->fetch_add(1) + 1;
        int seen = most->load();
        // Raises the maximum without a lock. A failed exchange reloads seen with the current
        // value, so the loop ends either when now is stored or when another block has already
        // recorded as many. With now 3 and most 2 it stores 3; if a 4 gets in first, it stops.
        while (now > seen && !most->compare_exchange_weak(seen, now)) {
        }
        // Spinning for 200 us keeps the block counted, and its thread occupied, long enough for
        // blocks on other threads to overlap it.
        const auto until = std::chrono::steady_clock::now() + 200us;
        while (std::chrono::steady_clock::now() < until) {
        }
        running->fetch_sub(1);
    });
}

TEST(CpuDevice, BlocksOfAllStreamsRunOnNoMoreThreadsThanCores)
{
    // The pool's workers and the streams' own threads together: never more
    // blocks at once than the cores this process may use.
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int cores = CPU_COUNT(&allowed);
    std::atomic<int> running{0}, most{0};
    cudaStream_t s[4];
    for (auto &x : s) ASSERT_EQ(cudaStreamCreate(&x), cudaSuccess);
    // Four streams with three launches of 64 blocks each give 768 blocks competing at once, so
    // threads added per stream would push the count past the cores.
    for (int round = 0; round < 3; ++round)
        for (auto &x : s) ASSERT_EQ(launch_kernel(busy_block, dim3(64), dim3(32), 0, x, &running, &most), cudaSuccess);
    ASSERT_EQ(launch_kernel(busy_block, dim3(64), dim3(32), 0, nullptr, &running, &most), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (auto &x : s) EXPECT_EQ(cudaStreamDestroy(x), cudaSuccess);
    EXPECT_LE(most.load(), cores);
    // Shows that the kernels ran at all; a maximum of 0 would also satisfy the upper bound.
    EXPECT_GE(most.load(), 1);
}

TEST(CpuDevice, BarrierSeparatesThePhasesOfABlock)
{
    const unsigned threads = 256, blocks = 40;
    std::vector<int> in(threads * blocks), out(threads * blocks, -1);
    // The values are distinct and positive, so a word taken from the wrong thread, or an output
    // left at its initial -1, cannot pass for the right one.
    for (size_t i = 0; i < in.size(); ++i) in[i] = int(i * 7 + 1);
    int *d_in = device_array<int>(in.size()), *d_out = device_array<int>(out.size());
    ASSERT_EQ(cudaMemcpy(d_in, in.data(), in.size() * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    Streams st;
    ASSERT_EQ(launch_kernel(rotate_through_shared, dim3(blocks), dim3(threads), threads * sizeof(int), st.s[0], d_in,
                            d_out),
              cudaSuccess);
    // No explicit synchronize is needed: the synchronous copy first waits for the launch on
    // st.s[0].
    ASSERT_EQ(cudaMemcpy(out.data(), d_out, out.size() * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    for (unsigned b = 0; b < blocks; ++b)
        for (unsigned t = 0; t < threads; ++t)
            ASSERT_EQ(out[b * threads + t], in[b * threads + (t + 1) % threads]) << "block " << b << " thread " << t;
    EXPECT_EQ(cudaFree(d_in), cudaSuccess);
    EXPECT_EQ(cudaFree(d_out), cudaSuccess);
}

// ---- the rules of block programs (strict builds) ---------------------------------

#ifdef VASKEL_STRICT_DEVICE
constexpr bool kStrict = true;
#else
// A constant instead of conditional compilation around the tests, so they are built in every
// configuration and skip at run time.
constexpr bool kStrict = false;
#endif

// Each thread reads its shared word before staging it, then stages its own.
VASKEL_KERNEL read_before_staging(uint64_t *seen)
{
    uint64_t *shared = dynamic_shared<uint64_t>();
    const unsigned n = block_size(), first = block_index() * n;
    // This read comes before the block has written anything, so it picks up whatever the shared
    // memory held when the block started: poison, or the stage of an earlier block.
    for_each_thread([&](unsigned t) { seen[first + t] = shared[t]; });
    block_barrier();
    // The thread index occupies the low 16 bits of the stage, so the test can mask those off and
    // recognise a leftover from any thread.
    for_each_thread([&](unsigned t) { shared[t] = 0x5157A6ED0000ull + t; });
}

TEST(CpuDevice, SharedMemoryIsPoisonedBeforeEachBlock)
{
    if (!kStrict) GTEST_SKIP() << "poisoning is for debug and sanitizer builds";
    const unsigned threads = 64, blocks = 200;
    std::vector<uint64_t> seen(threads * blocks, 0);
    Streams st;
    ASSERT_EQ(launch_kernel(read_before_staging, dim3(blocks), dim3(threads), threads * 8, st.s[0], seen.data()),
              cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(st.s[0]), cudaSuccess);
    std::set<uint64_t> distinct(seen.begin(), seen.end());
    for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_NE(seen[i] & ~uint64_t(0xFFFF), 0x5157A6ED0000ull) << "word " << i << " kept an earlier block's stage";
        ASSERT_NE(seen[i], 0u) << "word " << i << " was not poisoned";
    }
    // There are 64 * 200 = 12800 words, so more than 6400 of them must differ.
    EXPECT_GT(distinct.size(), seen.size() / 2) << "one poison word repeated would cancel in XORs";
}

VASKEL_KERNEL barrier_inside_region(int *out)
{
    for_each_thread([&](unsigned t) {
        out[t] = 1;
        block_barrier();
    });
}

VASKEL_KERNEL region_inside_region(int *out)
{
    // The inner region is the violation; the sum only gives it a body.
    for_each_thread([&](unsigned t) { for_each_thread([&](unsigned u) { out[t] += int(u); }); });
}

// Body of the death tests, run in the child process. The array has one int for each of the 32
// threads and is static, so it does not depend on this function's stack frame.
void launch_and_wait(void (*kernel)(int *))
{
    static int out[32];
    cudaStream_t s;
    (void)cudaStreamCreate(&s);
    (void)launch_kernel(kernel, dim3(4), dim3(32), 0, s, out);
    (void)cudaStreamSynchronize(s);
    // Reached when the kernel did not end the process. EXPECT_DEATH does not accept exit code 0,
    // so a rule that goes unchecked fails the test.
    std::exit(0);
}

using CpuDeviceDeathTest = ::testing::Test;

TEST_F(CpuDeviceDeathTest, BarrierOrRegionInsideARegionEndsTheProcess)
{
    if (!kStrict) GTEST_SKIP() << "block-program rules are checked in debug and sanitizer builds";
    // This style runs the test binary afresh for the child instead of only forking. A plain fork
    // copies just the calling thread, so the device's threads from earlier tests would be missing
    // in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(launch_and_wait(barrier_inside_region),
                 "vaskel: CPU device: kernel .*barrier_inside_region\\(int\\*\\): block_barrier\\(\\) inside a "
                 "thread region");
    EXPECT_DEATH(launch_and_wait(region_inside_region),
                 "kernel .*region_inside_region.*: a thread region inside a thread region");
}

TEST(CpuDevice, RefusedLaunchRunsNothingAndLeavesItsError)
{
    Streams st;
    std::atomic<int> flag{0};
    struct Launch {
        const char *what;
        dim3 grid, block;
        size_t shared;
    };
    // Apart from the empty grid, each case is one step over a limit: 1024 threads a block, 64 in
    // block z, 65535 in grid y and 49152 bytes of shared memory.
    for (const Launch &l : {Launch{"1025 threads", dim3(1), dim3(1025), 0},
                            Launch{"block z of 65", dim3(1), dim3(1, 1, 65), 0},
                            Launch{"empty grid", dim3(0), dim3(32), 0},
                            Launch{"grid y of 65536", dim3(1, 65536), dim3(32), 0},
                            Launch{"48 KiB + 1 of shared memory", dim3(1), dim3(32), 48 * 1024 + 1}}) {
        EXPECT_EQ(launch_kernel(set_flag, l.grid, l.block, l.shared, st.s[0], &flag), cudaErrorInvalidConfiguration)
            << l.what;
        EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration) << l.what;
        // Peeking left the error in place; this call returns it and clears it, so the next one
        // reports success and the next case starts without an error.
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << l.what;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << l.what;
    }
    // the limits themselves are accepted
    EXPECT_EQ(launch_kernel(set_flag, dim3(1, 65535, 2), dim3(1), 0, st.s[0], &flag), cudaSuccess);
    EXPECT_EQ(launch_kernel(set_flag, dim3(1), dim3(1024), 48 * 1024, st.s[0], &flag), cudaSuccess);
    // 16 * 16 * 4 = 1024, so the thread limit applies to the product of the block's dimensions.
    EXPECT_EQ(launch_kernel(set_flag, dim3(1), dim3(16, 16, 4), 0, st.s[0], &flag), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(flag.load(), 1);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration), "invalid configuration argument");
}

// ---- memory --------------------------------------------------------------------

char symbol16[16];

TEST(CpuDevice, CopyToSymbolStaysInsideTheSymbol)
{
    const char src[32] = "0123456789abcdefghijklmnopqrstu";
    EXPECT_EQ(cudaMemcpyToSymbol(symbol16, src, 16), cudaSuccess);
    EXPECT_EQ(std::memcmp(symbol16, src, 16), 0);
    // Offset 12 plus 4 bytes ends exactly at the symbol's 16th byte, the last range that fits.
    EXPECT_EQ(cudaMemcpyToSymbol(symbol16, src + 16, 4, 12), cudaSuccess);
    EXPECT_EQ(std::memcmp(symbol16 + 12, src + 16, 4), 0);
    // An empty copy may start at the very end, since 16 + 0 does not exceed 16.
    EXPECT_EQ(cudaMemcpyToSymbol(symbol16, src, 0, 16), cudaSuccess);
    EXPECT_EQ(cudaMemcpyToSymbol(symbol16, src, 17), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpyToSymbol(symbol16, src, 8, 9), cudaErrorInvalidValue);
    // The sum of offset and count wraps to 0 here, so a bounds check that simply added them would
    // let this copy through.
    EXPECT_EQ(cudaMemcpyToSymbol(symbol16, src, 1, size_t(-1)), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpyToSymbol(symbol16, src, 16, 0, cudaMemcpyDeviceToHost), cudaErrorInvalidMemcpyDirection);
    // The last four bytes must still be those of the earlier copy to offset 12.
    EXPECT_EQ(std::memcmp(symbol16 + 12, src + 16, 4), 0) << "a refused copy wrote";
    (void)cudaGetLastError();
}

TEST(CpuDevice, CopiesAndFreesCheckTheirDeviceRanges)
{
    char host[64] = {};
    char *dev = device_array<char>(32);
    EXPECT_EQ(cudaMemcpy(dev, host, 32, cudaMemcpyHostToDevice), cudaSuccess);
    // The range ends at 8 + 32 = 40, past the 32 allocated bytes, though its start is valid.
    EXPECT_EQ(cudaMemcpy(dev + 8, host, 32, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    // The direction says the destination is device memory, but host is an ordinary array.
    EXPECT_EQ(cudaMemcpy(host, host + 32, 8, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(host, dev, 33, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    // Freeing takes the pointer the allocation returned; an address inside it is refused and
    // leaves the allocation usable, as the next call shows.
    EXPECT_EQ(cudaFree(dev + 1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
    EXPECT_EQ(cudaFree(dev), cudaErrorInvalidValue);
    void *pinned = nullptr;
    EXPECT_EQ(cudaHostAlloc(&pinned, 100, cudaHostAllocWriteCombined), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(host), cudaErrorInvalidValue);
    (void)cudaGetLastError();
}

TEST(CpuDevice, BigCopiesAreWhole)
{
    // Large copies are split across the pool; every byte must still arrive.
    const size_t n = (9u << 20) + 13;
    std::vector<char> src(n), back(n);
    // i * 131 alone repeats every 256 bytes, so a piece landing at the wrong multiple of 256 could
    // go unnoticed. The shifted term changes the pattern every 8 KiB.
    for (size_t i = 0; i < n; ++i) src[i] = char(i * 131 + (i >> 13));
    char *dev = device_array<char>(n);
    Streams st;
    ASSERT_EQ(cudaMemcpyAsync(dev, src.data(), n, cudaMemcpyHostToDevice, st.s[0]), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(back.data(), dev, n, cudaMemcpyDeviceToHost, st.s[0]), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(st.s[0]), cudaSuccess);
    // Compared inside EXPECT_TRUE so that a failure does not try to print two vectors of 9 MiB.
    EXPECT_TRUE(src == back);
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
}

// ---- textures ------------------------------------------------------------------

VASKEL_KERNEL fetch_all(cudaTextureObject_t texture, const int *indices, int *out)
{
    for_each_thread([&](unsigned t) { out[t] = fetch_int(texture, indices[t]); });
}

TEST(CpuDevice, TextureFetchClampsToItsElements)
{
    const int values[5] = {10, 11, 12, 13, 14};
    int *dev = device_array<int>(5);
    ASSERT_EQ(cudaMemcpy(dev, values, sizeof values, cudaMemcpyHostToDevice), cudaSuccess);
    cudaResourceDesc resource;
    // Zeroing first gives the fields not set below a defined value.
    std::memset(&resource, 0, sizeof resource);
    resource.resType = cudaResourceTypeLinear;
    resource.res.linear.devPtr = dev;
    resource.res.linear.desc = cudaCreateChannelDesc<int>();
    resource.res.linear.sizeInBytes = sizeof values;
    cudaTextureDesc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.addressMode[0] = cudaAddressModeClamp;
    desc.readMode = cudaReadModeElementType;
    cudaTextureObject_t texture = 0;
    ASSERT_EQ(cudaCreateTextureObject(&texture, &resource, &desc, nullptr), cudaSuccess);

    const int indices[6] = {0, 4, 2, -3, 5, 1000};
    int out[6] = {};
    ASSERT_EQ(launch_kernel(fetch_all, dim3(1), dim3(6), 0, nullptr, texture, indices, out), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    // Index -3 clamps to element 0 and gives 10; 5 and 1000 clamp to element 4 and give 14; the
    // others are in range.
    const int expected[6] = {10, 14, 12, 10, 14, 14};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], expected[i]) << "index " << indices[i];

    // a texture reaching past its memory is refused
    resource.res.linear.sizeInBytes = sizeof values + sizeof(int);
    // The descriptor now claims 24 bytes of a 20-byte allocation.
    cudaTextureObject_t bad = 0;
    EXPECT_EQ(cudaCreateTextureObject(&bad, &resource, &desc, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaDestroyTextureObject(texture), cudaSuccess);
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
    (void)cudaGetLastError();
}

TEST(CpuDevice, ResetReleasesEverythingAndTheDeviceGoesOn)
{
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    int *word = device_array<int>(1);
    ASSERT_EQ(launch_kernel(slow_store, dim3(1), dim3(1), 0, s, word, 3), cudaSuccess);
    // The store is probably still asleep or queued at this point, so the reset has to cope with
    // unfinished work on a live stream.
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    // The handles from before the reset are dead: the stream is no longer known and the allocation
    // is already gone, so neither is released again below.
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaFree(word), cudaErrorInvalidValue);
    (void)cudaGetLastError();
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    word = device_array<int>(1);
    ASSERT_EQ(launch_kernel(slow_store, dim3(1), dim3(1), 0, s, word, 4), cudaSuccess);
    int host = 0;
    // The copy waits for the new stream's store, so reading 4 shows that allocation, launches and
    // ordering across streams all work again after the reset.
    ASSERT_EQ(cudaMemcpy(&host, word, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host, 4);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaFree(word), cudaSuccess);
}

}  // namespace
}  // namespace cpu_device
}  // namespace vaskel
