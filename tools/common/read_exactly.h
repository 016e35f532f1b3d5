// Reading a piece or the encoder's input: every byte asked for, whatever
// short reads and signals the kernel gives.
#pragma once

#include <cstdint>
#include <string>

#include "fail.h"

namespace vaskel_tool {

// A read that failed: its text names the file and the error.
struct ReadFailure : Failure {
    using Failure::Failure;
};

// Reads `size` bytes of `fd` at `offset` into `bytes`. Returns the bytes
// read, fewer than `size` only where the file ends; throws ReadFailure
// ("Unable to read <path>: <error>") when a read fails.
int64_t read_exactly(int fd, const std::string &path, char *bytes, int64_t size, int64_t offset);

}  // namespace vaskel_tool
