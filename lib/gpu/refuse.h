// How the library says no. Entry points that cannot return an error print one
// line on standard error and end the process with status 1.
#pragma once

namespace vaskel {

// Prints the formatted line (a line feed is added) and exits with status 1.
[[noreturn]] void refuse(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A runtime call that failed under an entry point: "vaskel: <call> failed: <error>".
[[noreturn]] void runtime_failure(const char *call, const char *error);

}  // namespace vaskel
