// How the library says no, and how it explains itself. Entry points that
// cannot return an error print one line on standard error and end the process
// with status 1; everything else is silent unless VASKEL_VERBOSE is set.
#pragma once

namespace vaskel {

// Prints the formatted line (a line feed is added) and exits with status 1.
[[noreturn]] void refuse(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A runtime call that failed under an entry point: "vaskel: <call> failed: <error>".
[[noreturn]] void runtime_failure(const char *call, const char *error);

// Whether VASKEL_VERBOSE is set to anything but empty or "0".
bool verbose();

// Under VASKEL_VERBOSE, prints "vaskel: " and the formatted line.
void explain(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vaskel
