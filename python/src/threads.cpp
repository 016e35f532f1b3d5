/*
 * Decides how many threads a piece of work deserves, runs its jobs, and joins the CRCs of
 * neighbouring spans without reading their bytes again. The thread setting is one process-wide
 * atomic, consulted only when a call asks for no number itself.
 */
#include "threads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace vaskel_python {
namespace {

std::atomic<int> thread_setting{0};

int usable_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

// GF(2) polynomials modulo the reflected CRC32C polynomial, bit 31 the
// constant term, as zlib combines CRC-32s.
constexpr uint32_t kPolynomial = 0x82F63B78;

// Walks a from its constant term up while b is multiplied by x each round; a bit shifted out at
// the bottom is x^32, which the polynomial reduces.
uint32_t multiply(uint32_t a, uint32_t b)
{
    uint32_t product = 0;
    for (uint32_t bit = uint32_t(1) << 31; bit != 0; bit >>= 1) {
        if (a & bit) product ^= b;
        b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

// x^(8 * bytes): the shift that appending `bytes` zero bytes applies.
uint32_t shift_of(int64_t bytes)
{
    uint32_t shift = uint32_t(1) << 31;  // 1
    uint32_t square = uint32_t(1) << 23;  // x^8
    // Square and multiply over the bits of the count: 5 bytes take x^8 and x^32, giving x^40.
    for (uint64_t n = uint64_t(bytes); n != 0; n >>= 1) {
        if (n & 1) shift = multiply(shift, square);
        square = multiply(square, square);
    }
    return shift;
}

}  // namespace

void remember_thread_setting(int threads) { thread_setting.store(threads, std::memory_order_relaxed); }

int threads_for(int asked, int64_t bytes, int64_t grain)
{
    int threads = asked > 0 ? asked : thread_setting.load(std::memory_order_relaxed);
    if (threads <= 0) threads = usable_cores();
    // 10 MiB with a grain of 4 MiB gets 2 threads, even if 8 were asked for.
    return int(std::clamp<int64_t>(bytes / grain, 1, threads));
}

void run_jobs(int count, const std::function<void(int)> &job)
{
    std::vector<std::thread> threads;
    int started = 1;
    for (; started < count; ++started) {
        try {
            threads.emplace_back(job, started);
        } catch (const std::system_error &) {
            // Jobs from `started` on have no thread; the caller runs them after job 0.
            break;
        }
    }
    job(0);
    for (int rest = started; rest < count; ++rest) job(rest);
    for (std::thread &t : threads) t.join();
}

uint32_t crc32c_combine(uint32_t crc_a, uint32_t crc_b, int64_t length_b)
{
    return multiply(shift_of(length_b), crc_a) ^ crc_b;
}

}  // namespace vaskel_python
