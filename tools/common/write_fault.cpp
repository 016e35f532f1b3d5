#include "write_fault.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace vaskel_tool {

namespace {

struct WriteFault {
    long long output = -1;  // -1: none
    long long write = 0;
    bool kill = false;
};

WriteFault write_fault()
{
    WriteFault fault;
    if (const char *text = std::getenv(kFaultWriteVariable)) {
        char *end = nullptr;
        const long long output = std::strtoll(text, &end, 10);
        if (*end != '.') return fault;
        const char *write = end + 1;
        fault.write = std::strtoll(write, &end, 10);
        if (end == write || (*end != '\0' && std::strcmp(end, ":kill") != 0)) return fault;
        fault.output = output;
        fault.kill = *end != '\0';
    }
    return fault;
}

}  // namespace

int injected_fault(int n, int64_t write)
{
    static const WriteFault fault = write_fault();
    if (fault.output != n || fault.write != write) return 0;
    if (fault.kill) raise(SIGKILL);
    return ENOSPC;
}

}  // namespace vaskel_tool
