#include "fail.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vaskel_tool {

namespace {

void (*failure_cleanup)() = nullptr;

}  // namespace

void on_failure(void (*cleanup)()) { failure_cleanup = cleanup; }

void fail(const char *format, ...)
{
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    if (failure_cleanup != nullptr) failure_cleanup();
    std::exit(1);
}

void usage(const char *synopsis, const char *message)
{
    std::fprintf(stderr, "usage: %s\n", synopsis);
    if (message != nullptr) std::fprintf(stderr, "\n%s\n\n", message);
    std::exit(1);
}

}  // namespace vaskel_tool
