#include "regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return -2;
    }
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

}  // namespace vaskel_tool
