/*
 * Repeats positioned reads until the request is filled or the file ends, leaving the descriptor's
 * own offset unmoved.
 */
#include "read_exactly.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vaskel_tool {

int64_t read_exactly(int fd, const std::string &path, char *bytes, int64_t size, int64_t offset)
{
    int64_t done = 0;
    while (done < size) {
        // pread takes at most about 2 GiB at once on Linux.
        const ssize_t got = pread(fd, bytes + done, size_t(std::min<int64_t>(size - done, int64_t(1) << 30)),
                                  offset + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw ReadFailure("Unable to read " + path + ": " + std::strerror(errno));
        // End of file: the caller gets the shorter count, and the rest of its buffer is not
        // written.
        if (got == 0) break;
        done += got;
    }
    return done;
}

}  // namespace vaskel_tool
