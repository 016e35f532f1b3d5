/*
 * Writes the library's messages to standard error: refuse and runtime_failure end the process
 * after theirs, while explain returns and prints only when verbose allows it.
 */
#include "refuse.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

bool verbose()
{
    // Read afresh on each call, so a change to the environment takes effect at the next one.
    const char *text = std::getenv("VASKEL_VERBOSE");
    return text != nullptr && *text != 0 && std::strcmp(text, "0") != 0;
}

void explain(const char *format, ...)
{
    if (!verbose()) return;
    va_list args;
    va_start(args, format);
    std::fputs("vaskel: ", stderr);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

}  // namespace vaskel
