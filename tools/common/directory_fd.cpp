/*
 * Opens directories as descriptors held by a move-only owner, and answers questions about
 * ownership and names relative to such a descriptor. The checks return an empty string when they
 * have no objection, otherwise a phrase fit to complete a message. fail_errno reads errno, so it
 * has to come straight after the call that failed.
 */
#include "directory_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fail.h"

namespace vaskel_tool {

std::string distrust(const struct stat &st)
{
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return "it belongs to user " + std::to_string(st.st_uid) + ", not to you (user " + std::to_string(geteuid()) +
               ") or root";
    // A symbolic link is exempt because its own mode, 0777 on Linux, grants nobody anything; its
    // owner alone is judged.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !S_ISLNK(st.st_mode))
        return "others can write it (mode " + [&] {
            char text[8];
            std::snprintf(text, sizeof text, "%04o", unsigned(st.st_mode & 07777));
            return std::string(text);
        }() + ")";
    return "";
}

DirectoryFd::DirectoryFd(const std::string &path, bool follow)
    : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)))
{
}

DirectoryFd::DirectoryFd(int parent, const std::string &leaf)
    : fd_(openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW))
{
}

DirectoryFd::~DirectoryFd()
{
    if (fd_ >= 0) close(fd_);
}

DirectoryFd &DirectoryFd::operator=(DirectoryFd &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.fd_;
        // Leaves `other` owning nothing, or both destructors would close the same descriptor.
        other.fd_ = -1;
    }
    return *this;
}

void fail_errno(const char *what, const std::string &shown, const std::string &path)
{
    raise_failure("Unable to %s %s%s: %s", what, shown.c_str(), path.c_str(), std::strerror(errno));
}

void flush_directory(int fd, const std::string &shown, const std::string &path)
{
    if (fsync(fd) != 0) fail_errno("flush the directory", shown, path);
}

bool exists_at(int fd, const std::string &leaf)
{
    struct stat st;
    return fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string held_by_another(int fd, const std::string &leaf)
{
    struct stat dir, st;
    if (geteuid() == 0 || fstat(fd, &dir) != 0 || (dir.st_mode & S_ISVTX) == 0 || dir.st_uid == geteuid() ||
        fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == geteuid())
        return "";
    return "it belongs to user " + std::to_string(st.st_uid) + ", and in this shared (sticky) directory only they can "
           "replace it";
}

std::string work_leaf(int fd)
{
    const std::string own = ".vaskel-" + std::to_string(geteuid());
    struct stat st;
    // This user's own name is looked for first, so a directory once made stays the choice even if
    // ".vaskel" later becomes free. For user 1000, a ".vaskel" of user 1001 gives ".vaskel-1000".
    if (fstatat(fd, own.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return own;
    if (fstatat(fd, ".vaskel", &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == geteuid() || st.st_uid == 0) return ".vaskel";
    return own;
}

}  // namespace vaskel_tool
