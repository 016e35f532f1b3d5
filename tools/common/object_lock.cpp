/*
 * Takes the object's lock without waiting, tells whether another run holds it, and words the
 * refusal. The constructor ends with an exclusive flock on fd_ or in raise_failure, and closing
 * the descriptor gives the lock up. object_busy tests the same lock file through a descriptor of
 * its own and never creates it.
 */
#include "object_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "directory_fd.h"
#include "fail.h"
#include "regular_file.h"

namespace vaskel_tool {

ObjectLock::ObjectLock(const CodingFiles &files, const std::string &shown)
{
    const std::string path = files.lock_file();
    struct stat st;
    fd_ = open_regular(path, O_RDWR | O_CREAT, Follow::no, st);
    if (fd_ < 0) {
        // Saved at once, because opening the directory below may change errno before open_refusal
        // gets it.
        const int error = errno;
        // In a shared directory another user may have made it first.
        const DirectoryFd directory(files.directory(), true);
        const std::string held = error == EACCES && directory.open()
                                     ? held_by_another(directory.fd(), files.lock_file().substr(files.directory().size() + 1))
                                     : "";
        if (!held.empty())
            raise_failure("Unable to create %s%s: %s; nothing was written. Encode into a directory of your own "
                          "(--coding-dir) or ask them to remove it.",
                          shown.c_str(), path.c_str(), held.c_str());
        raise_failure("Unable to create %s%s: %s", shown.c_str(), path.c_str(), open_refusal(fd_, st, error).c_str());
    }
    int status;
    while ((status = flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (status != 0) {
        const int error = errno;
        // The destructor does not run for an object whose constructor did not finish, so the
        // descriptor is closed here.
        close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK) raise_failure("%s", busy_message(shown + path).c_str());
        raise_failure("Unable to lock %s%s: %s", shown.c_str(), path.c_str(), std::strerror(error));
    }
}

bool object_busy(const CodingFiles &files)
{
    // O_NONBLOCK keeps the open from hanging if a FIFO lies at this path.
    const int fd = open(files.lock_file().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool busy = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A shared lock clashes with the exclusive one of a run, but not with another caller
        // probing at the same time.
        int status;
        while ((status = flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
        }
        busy = status != 0 && errno == EWOULDBLOCK;
    }
    close(fd);
    return busy;
}

std::string busy_message(const std::string &lock_path)
{
    return "Another vaskelEncoder or vaskelDecoder is working on this object (it holds " + lock_path +
           "); nothing was written. Run again once it has ended.";
}

// The lock file stays: removing it would let a third run lock a new file
// while a second still waits on the old one.
ObjectLock::~ObjectLock()
{
    if (fd_ >= 0) close(fd_);
}

}  // namespace vaskel_tool
