// Directories opened once and used through their descriptors: a file made,
// renamed or removed in one is named relative to it (openat, renameat,
// unlinkat), so that a symbolic link swapped in at the directory's path
// after it was opened is never followed; and flushed through it, which is
// what makes a created or renamed name survive a power cut.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vaskel_tool {

// Why a directory or a file of the tools' own (work directory, record,
// temporary) is not to be trusted, or empty: it must be the running
// user's, or root's, and writable by no one else. Another user who could
// write one could choose what a run renames or reads.
std::string distrust(const struct stat &st);

class DirectoryFd {
public:
    DirectoryFd() = default;
    // `path` opened as a directory, following links in it when `follow`;
    // fd() < 0 with errno set when it cannot be.
    DirectoryFd(const std::string &path, bool follow);
    // `leaf` of the directory open as `parent`, never through a link.
    DirectoryFd(int parent, const std::string &leaf);
    ~DirectoryFd();
    DirectoryFd(DirectoryFd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    DirectoryFd &operator=(DirectoryFd &&other) noexcept;
    DirectoryFd(const DirectoryFd &) = delete;
    DirectoryFd &operator=(const DirectoryFd &) = delete;

    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// fsync of the directory open as `fd`; Failure naming shown + path when it
// fails.
void flush_directory(int fd, const std::string &shown, const std::string &path);

// Failure "Unable to <what> <shown><path>: <strerror(errno)>".
[[noreturn]] void fail_errno(const char *what, const std::string &shown, const std::string &path);

// Whether `leaf` exists in the directory open as `fd`, as a name (a link
// counts, not where it leads).
bool exists_at(int fd, const std::string &leaf);

// Why no rename of this user's can replace `leaf` of the directory open as
// `fd`, or empty: in a sticky directory (a shared one, mode 1777) only the
// owner of a name, of the directory, or root may replace it.
std::string held_by_another(int fd, const std::string &leaf);

// The leaf of this user's work directory in the directory open as `fd`:
// ".vaskel", unless another user's is there (a directory others can write
// is shared), then ".vaskel-<uid>", which is kept once made.
std::string work_leaf(int fd);

}  // namespace vaskel_tool
