// Most mutations break the CRC32C a record carries, and its reader then
// stops at that check: each target's mutator seals what it mutated again
// (every other time), so that the fuzzer reaches what lies past the check.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

// Mutates as libFuzzer does, then, for odd seeds, calls `seal` on the bytes.
template <typename Seal>
size_t mutate_and_seal(uint8_t *data, size_t size, size_t max_size, unsigned int seed, Seal seal)
{
    size = LLVMFuzzerMutate(data, size, max_size);
    if (seed % 2 == 1) seal(data, size);
    return size;
}
