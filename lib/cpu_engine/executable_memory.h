// Pages that hold generated machine code: written while writable and not
// executable, then made executable and not writable, never both at once;
// unmapped with their owner.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vaskel {
namespace cpu_engine {

class ExecutableMemory {
public:
    ExecutableMemory() = default;
    ~ExecutableMemory();
    ExecutableMemory(const ExecutableMemory &) = delete;
    ExecutableMemory &operator=(const ExecutableMemory &) = delete;

    // Maps pages for `bytes` of code, copies them in and seals the pages
    // (read and execute only). False, with nothing kept, where the system
    // refuses to map or to protect.
    bool seal_copy_of(const uint8_t *code, size_t bytes);

    const void *start() const { return start_; }
    size_t mapped_bytes() const { return mapped_; }

private:
    void release();

    void *start_ = nullptr;
    size_t mapped_ = 0;
};

// Tests: every later seal_copy_of fails as on a system that forbids
// executable memory (or works again, with false).
void refuse_executable_memory_for_tests(bool refuse);

}  // namespace cpu_engine
}  // namespace vaskel
