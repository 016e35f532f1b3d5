// How the tools give up: a message on standard error and status 1.
#pragma once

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

}  // namespace vaskel_tool
