/*
 * Draws a random id for an object, joins it to the size and modification time from a stat result,
 * and prints the three as one line of text or reads them back. The reader checks the word count,
 * the keywords and the digits before it hands anything to the caller.
 */
#include "object_identity.h"

#include <sys/random.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <vector>

#include "record_text.h"

namespace vaskel_tool {

std::string random_hex(size_t bytes)
{
    std::vector<unsigned char> random(bytes);
    size_t got = 0;
    // getrandom may give fewer bytes than asked, so each round goes on from `got`.
    while (got < bytes) {
        const ssize_t n = getrandom(random.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        got += size_t(n);
    }
    if (got < bytes) {
        // No kernel entropy (very old kernels): still distinct per run.
        std::random_device device;
        // This overwrites the whole buffer, including bytes the kernel did supply.
        for (unsigned char &byte : random) byte = static_cast<unsigned char>(device());
    }
    std::string text;
    char hex[3];
    for (unsigned char byte : random) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    return text;
}

ObjectIdentity new_identity(const struct stat &input)
{
    ObjectIdentity identity;
    // 16 bytes become the 32 digits that parse_identity_line insists on.
    identity.id = random_hex(16);
    identity.input_size = input.st_size;
    identity.mtime_seconds = input.st_mtim.tv_sec;
    identity.mtime_nanoseconds = input.st_mtim.tv_nsec;
    return identity;
}

std::string identity_line(const ObjectIdentity &id)
{
    char line[256];
    // The zero padding matters: 5 nanoseconds print as ".000000005", and the reader refuses a
    // fraction that is not nine digits long.
    std::snprintf(line, sizeof line, "object %s size %" PRId64 " mtime %" PRId64 ".%09" PRId64, id.id.c_str(),
                  id.input_size, id.mtime_seconds, id.mtime_nanoseconds);
    return line;
}

bool parse_identity_line(const std::string &line, ObjectIdentity &identity)
{
    const std::vector<std::string> f = words(line);
    if (f.size() != 6 || f[0] != "object" || f[1].size() != 32 ||
        f[1].find_first_not_of("0123456789abcdef") != std::string::npos || f[2] != "size" || f[4] != "mtime")
        return false;
    // Filled aside, so that `identity` is untouched when the line is refused.
    ObjectIdentity parsed;
    const size_t dot = f[5].find('.');
    int64_t nanoseconds = 0;
    // Nine digits of nanoseconds, as printed; a leading zero is one of them.
    if (dot == std::string::npos || f[5].size() - dot - 1 != 9 || !parse_count(f[3], parsed.input_size) ||
        !parse_count(f[5].substr(0, dot), parsed.mtime_seconds) ||
        f[5].find_first_not_of("0123456789", dot + 1) != std::string::npos)
        return false;
    for (size_t i = dot + 1; i < f[5].size(); ++i) nanoseconds = nanoseconds * 10 + (f[5][i] - '0');
    parsed.id = f[1];
    parsed.mtime_nanoseconds = nanoseconds;
    identity = parsed;
    return true;
}

}  // namespace vaskel_tool
