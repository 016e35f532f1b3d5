/*
 * Writes one line to stderr and leaves through std::exit, so atexit handlers and static
 * destructors still run and the caller never resumes.
 */
#include "gpu/refuse.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vaskel {

void refuse(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(1);
}

void runtime_failure(const char *call, const char *error)
{
    std::fprintf(stderr, "vaskel: %s failed: %s\n", call, error);
    std::exit(1);
}

}  // namespace vaskel
