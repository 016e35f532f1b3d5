// How the encoder gives up: the message on standard error, then status 1.
#pragma once

#include <cstdint>

// Prints the text exactly as formatted (no line feed added) and exits with 1.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Every byte count the run forms stays below this: the library and its 32-bit
// sizes would otherwise wrap and corrupt the devices.
constexpr int64_t kByteLimit = int64_t(1) << 31;

// Refuses, naming what would have been too large, when bytes reach the limit.
void below_byte_limit(const char *what, int64_t bytes);
