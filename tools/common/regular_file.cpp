/*
 * Opens files without blocking and accepts only regular ones, judging by fstat on the open
 * descriptor, so that the file checked is the one used. open_regular leaves its reason in errno or
 * in st, and open_refusal turns either into words. read_regular_file builds on both and caps what
 * it holds in memory.
 */
#include "regular_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "fail.h"

namespace vaskel_tool {

const char *file_kind(mode_t mode)
{
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

int open_regular(const std::string &path, int flags, Follow follow, struct stat &st, mode_t mode)
{
    // A directory opens read-only; fstat then tells it apart.
    const int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | (follow == Follow::no ? O_NOFOLLOW : 0), mode);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) {
        // close() may overwrite errno, which the caller reads to tell why the open failed.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return -2;
    }
    // F_SETFL replaces the status flags as a set, so the present ones are read first and only
    // O_NONBLOCK is dropped; O_APPEND, say, would be lost otherwise.
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::string open_refusal(int result, const struct stat &st, int error)
{
    if (result == -2) return std::string("it is ") + file_kind(st.st_mode);
    if (error == ELOOP) return "it is a symbolic link, which is not followed here";
    return std::strerror(error);
}

bool read_regular_file(const std::string &path, size_t limit, std::string &text, const char *what,
                       const std::string &shown)
{
    struct stat st;
    const int fd = open_regular(path, O_RDONLY, Follow::yes, st);
    if (fd == -1 && (errno == ENOENT || errno == ENOTDIR)) return false;
    if (fd < 0)
        raise_failure("Unable to read the %s %s%s: %s", what, shown.c_str(), path.c_str(),
                      open_refusal(fd, st, errno).c_str());
    text.clear();
    // Read up to one byte beyond the limit, whatever the file says its size
    // is: it may grow while it is read.
    std::vector<char> buffer(65536);
    // With limit 10 the request shrinks to what is missing from 11 bytes, so it is at least 1
    // while the loop runs, and a read of 0 can only mean the end of the file.
    while (text.size() <= limit) {
        const ssize_t got = read(fd, buffer.data(), std::min(buffer.size(), limit + 1 - text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            close(fd);
            raise_failure("Unable to read the %s %s%s: %s", what, shown.c_str(), path.c_str(), std::strerror(error));
        }
        if (got == 0) break;
        text.append(buffer.data(), size_t(got));
    }
    close(fd);
    return true;
}

std::string link_target(const std::string &path)
{
    std::string target = path;
    struct stat st;
    // The cap ends a cycle of links. A target that does not exist ends the loop too, and its name
    // is returned.
    for (int links = 0; links < 40 && lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++links) {
        std::vector<char> text(PATH_MAX + 1);
        const ssize_t n = readlink(target.c_str(), text.data(), text.size() - 1);
        if (n <= 0) break;
        const std::string to(text.data(), size_t(n));
        const size_t slash = target.rfind('/');
        // A relative target counts from the link's own directory: /a/l holding b leads to /a/b,
        // while l without a slash leads to b.
        target = to[0] == '/' || slash == std::string::npos ? to : target.substr(0, slash + 1) + to;
    }
    return target;
}

}  // namespace vaskel_tool
