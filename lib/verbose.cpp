#include "verbose.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vaskel.h"

namespace vaskel {

namespace {

// The calling thread's setting while a call of a plan with its own runs:
// -1 follows the environment.
thread_local int verbose_here = -1;

}  // namespace

VerboseScope::VerboseScope(int setting) : before_(verbose_here)
{
    if (setting >= 0) verbose_here = setting;
}

VerboseScope::~VerboseScope() { verbose_here = before_; }

// Read at every use (only a refusal asks), so that a program may turn it on
// and off as it goes.
bool verbose()
{
    if (verbose_here >= 0) return verbose_here != 0;
    const char *value = std::getenv("VASKEL_VERBOSE");
    return value != nullptr && *value != 0 && std::strcmp(value, "0") != 0;
}

void say(const char *format, ...)
{
    if (!verbose()) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "vaskel: %s\n", line);
}

int told(const char *call, int status, const char *why)
{
    if (status != VASKEL_OK) say("%s: %s", call, why != nullptr ? why : vaskel_strerror(status));
    return status;
}

}  // namespace vaskel
