/*
 * Ends the process with status 1 after a message on standard error; below_byte_limit does so for
 * counts from 2^31 up, so 2147483647 still passes.
 */
#include "fail.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::exit(1);
}

void below_byte_limit(const char *what, int64_t bytes)
{
    if (bytes >= kByteLimit)
        fail("Unable to encode: %s would be %" PRId64 " bytes; byte counts must stay below 2^31\n", what, bytes);
}
