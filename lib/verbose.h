// What the status-returning calls say when asked: nothing unless the
// environment sets VASKEL_VERBOSE (to anything but empty or "0"), then one
// line on standard error, so that a caller can learn why a call refused
// without the library writing on a stream it does not own.
#pragma once

#include <exception>
#include <new>

#include "vaskel.h"

namespace vaskel {

bool verbose();

// For its lifetime, what verbose() answers on the calling thread: 0 no,
// 1 yes, -1 (or any negative) the environment's answer. A plan's options
// hold one for each of its calls.
class VerboseScope {
public:
    explicit VerboseScope(int setting);
    ~VerboseScope();
    VerboseScope(const VerboseScope &) = delete;
    VerboseScope &operator=(const VerboseScope &) = delete;

private:
    int before_;
};

// "vaskel: <formatted line>" on standard error, when verbose().
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A status-returning call's status, said as "<call>: <why>" unless it is
// success; why defaults to the status's text.
int told(const char *call, int status, const char *why = nullptr);

// The status of body(), a call of the C API: no exception leaves it. What
// a call cannot foresee (a container's allocation, a worker thread that
// cannot start) is host memory or resources run short.
template <class Body> int guarded(const char *call, Body body) noexcept
{
    try {
        return body();
    } catch (const std::exception &e) {
        return told(call, VASKEL_ERR_MEMORY, e.what());
    } catch (...) {
        return told(call, VASKEL_ERR_MEMORY);
    }
}

}  // namespace vaskel
