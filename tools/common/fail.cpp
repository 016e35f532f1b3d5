/*
 * Ends a run in one of two ways. fail() and usage() exit on the spot without unwinding the stack,
 * while raise_failure() throws, so that destructors run first, and run_or_fail() then hands the
 * text to fail().
 */
#include "fail.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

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

void raise_failure(const char *format, ...)
{
    va_list args, again;
    va_start(args, format);
    // Formatting uses up a va_list, so the measuring pass and the filling pass each need their
    // own. "disk 7" measures 6 and gets 7 bytes with the terminator.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::vector<char> text(size_t(n > 0 ? n : 0) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    throw Failure(text.data());
}

int run_or_fail(int (*body)(int, char **), int argc, char **argv)
{
    try {
        return body(argc, argv);
    } catch (const Failure &failure) {
        // The text goes through "%s" because a '%' in a file name must not be read as a format.
        fail("%s", failure.what());
    } catch (const std::bad_alloc &) {
        fail("Out of memory");
    }
}

}  // namespace vaskel_tool
