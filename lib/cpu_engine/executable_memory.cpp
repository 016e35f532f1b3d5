/*
 * Keeps one private anonymous mapping per owner, filled and then sealed, with start_ and mapped_
 * set together only after each step has succeeded.
 */
#include "executable_memory.h"

#include <atomic>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace vaskel {
namespace cpu_engine {

namespace {
std::atomic<bool> refused_for_tests{false};
}

void refuse_executable_memory_for_tests(bool refuse) { refused_for_tests.store(refuse); }

ExecutableMemory::~ExecutableMemory() { release(); }

void ExecutableMemory::release()
{
    if (start_ != nullptr) munmap(start_, mapped_);
    start_ = nullptr;
    mapped_ = 0;
}

bool ExecutableMemory::seal_copy_of(const uint8_t *code, size_t bytes)
{
    // Any earlier copy is unmapped first, so its entry points are dead even if this call then
    // fails.
    release();
    if (refused_for_tests.load() || bytes == 0) return false;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: 5000 bytes take 8192 where a page is 4096.
    const size_t mapped = (bytes + page - 1) / page * page;
    void *start = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) return false;
    std::memcpy(start, code, bytes);
    if (mprotect(start, mapped, PROT_READ | PROT_EXEC) != 0) {
        munmap(start, mapped);
        return false;
    }
    start_ = start;
    mapped_ = mapped;
    return true;
}

}  // namespace cpu_engine
}  // namespace vaskel
