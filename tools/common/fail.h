// How the tools give up: a message on standard error and status 1.
#pragma once

#include <stdexcept>

namespace vaskel_tool {

// Flushes standard output first, so that the report so far stands before
// the message, then prints the message as formatted and a line feed, runs
// the cleanup given to on_failure, and exits with status 1.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// What fail does before it exits, e.g. removing half-written files; replaces
// any earlier one.
void on_failure(void (*cleanup)());

// "usage: <synopsis>", then the message between empty lines when there is
// one; exits with status 1.
[[noreturn]] void usage(const char *synopsis, const char *message);

// A failure raised where exiting would skip cleanup: on a pipeline thread,
// or with temporaries open. Its text is the message fail() prints.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws a Failure with the message as formatted.
[[noreturn]] void raise_failure(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Runs `body`, turning a Failure or an exhausted heap that escapes it into
// fail(): what a tool's main does around its run.
int run_or_fail(int (*body)(int, char **), int argc, char **argv);

}  // namespace vaskel_tool
