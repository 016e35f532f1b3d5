// What the status-returning calls say when asked: nothing unless the
// environment sets VASKEL_VERBOSE (to anything but empty or "0"), then one
// line on standard error, so that a caller can learn why a call refused
// without the library writing on a stream it does not own.
#pragma once

namespace vaskel {

bool verbose();

// "vaskel: <formatted line>" on standard error, when verbose().
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A status-returning call's status, said as "<call>: <why>" unless it is
// success; why defaults to the status's text.
int told(const char *call, int status, const char *why = nullptr);

}  // namespace vaskel
