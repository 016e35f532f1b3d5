#include "decoded_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "coding_files.h"
#include "fail.h"
#include "object_output.h"
#include "regular_file.h"

using vaskel_tool::raise_failure;

namespace {

std::string parent_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// An unnamed file in the directory open as `directory`, which no kill can
// leave behind, when the file system has them and /proc can name it later
// for linkat; else -1. Locked, so that a later run can tell a name given
// to it from one a killed run left.
int unnamed_file(int directory)
{
    const int fd = openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

constexpr char kTag[] = ".vaskel-";
constexpr size_t kLetters = 12;

// ".<leaf>.vaskel-" beside the file `leaf`, short enough for any file
// system with the letters after it: the way editors name the temporaries
// of a file they replace, and a name that is only ever ours.
std::string temporary_prefix(const std::string &leaf)
{
    return "." + leaf.substr(0, NAME_MAX - 2 - (sizeof kTag - 1) - kLetters) + kTag;
}

std::string temporary_beside(const std::string &leaf)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::random_device entropy;
    std::string name = temporary_prefix(leaf);
    for (size_t i = 0; i < kLetters; ++i) name += letters[entropy() % (sizeof letters - 1)];
    return name;
}

// Removes the temporaries of `leaf` that killed runs left in the directory
// open as `directory`: the user's own regular files of that name whose lock
// no run holds any more (a run holds it from making its file until it
// ends).
void remove_left_temporaries(int directory, const std::string &leaf)
{
    const std::string prefix = temporary_prefix(leaf);
    const int copy = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    DIR *dir = copy >= 0 ? fdopendir(copy) : nullptr;
    if (dir == nullptr) {
        if (copy >= 0) close(copy);
        return;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() == prefix.size() + kLetters && name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    closedir(dir);
    for (const std::string &name : names) {
        const int fd = openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st, now;
        if (fd < 0) continue;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(directory, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino)
            unlinkat(directory, name.c_str(), 0);
        close(fd);
    }
}

}  // namespace

DecodedOutput::DecodedOutput(const std::string &path, const std::string &scratch_directory) : path_(path)
{
    if (to_standard_output()) {
        // Unnamed where the pieces are, which had room for them; $TMPDIR
        // (often a tmpfs, in memory) only when that cannot take one.
        const char *tmp = std::getenv("TMPDIR");
        for (const std::string &directory : {scratch_directory, std::string(tmp != nullptr && *tmp ? tmp : "/tmp")}) {
            const vaskel_tool::DirectoryFd dir(directory, true);
            if (fd_ < 0 && dir.open()) fd_ = unnamed_file(dir.fd());
        }
        if (fd_ < 0) {
            const vaskel_tool::DirectoryFd dir(scratch_directory, true);
            const std::string name = temporary_beside("decoded");
            fd_ = dir.open() ? openat(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
            if (fd_ < 0) failed("create", errno);
            unlinkat(dir.fd(), name.c_str(), 0);
        }
        return;
    }
    target_ = path;
    struct stat st;
    // Renaming a file over a device or a FIFO would replace it: as root,
    // --output /dev/null would leave /dev/null a regular file.
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        raise_failure("Unable to write %s: it is %s, and --output writes a regular file (--output - writes to standard "
                      "output); nothing was written",
                      path.c_str(), vaskel_tool::file_kind(st.st_mode));
    // As the shell's > would, through links to where the file is or is to
    // be; but not through a link of another user's, which could lead a run
    // of yours (or root's) to replace any file you may write: that link is
    // replaced instead.
    for (int links = 0; lstat(target_.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == geteuid(); ++links) {
        std::vector<char> link(PATH_MAX + 1);
        const ssize_t n = readlink(target_.c_str(), link.data(), link.size() - 1);
        if (n < 0 || links == 40) failed("create", n < 0 ? errno : ELOOP);
        const std::string to(link.data(), size_t(n));
        target_ = to[0] == '/' ? to : parent_of(target_) + "/" + to;
    }
    if (lstat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) failed("create", EISDIR);
    directory_ = parent_of(target_);
    if (stat(directory_.c_str(), &st) != 0) {
        if (errno == ENOENT)
            raise_failure("Unable to create %s: the directory %s does not exist; nothing was written", path.c_str(),
                          directory_.c_str());
        failed("create", errno);
    }
    if (!S_ISDIR(st.st_mode)) failed("create", ENOTDIR);
    directory_fd_ = vaskel_tool::DirectoryFd(directory_, true);
    if (!directory_fd_.open()) failed("create", errno);
    leaf_ = vaskel_tool::last_component(target_);
    if (const std::string held = vaskel_tool::held_by_another(directory_fd_.fd(), leaf_); !held.empty())
        raise_failure("Unable to write %s: %s; nothing was written", target_.c_str(), held.c_str());
    remove_left_temporaries(directory_fd_.fd(), leaf_);
    fd_ = unnamed_file(directory_fd_.fd());
    if (fd_ >= 0) return;
    for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
        temporary_ = temporary_beside(leaf_);
        fd_ = openat(directory_fd_.fd(), temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST) failed("create", errno);
    }
    if (fd_ < 0) failed("create", EEXIST);
    removed_ = std::make_unique<vaskel_tool::RemovedOnSignal>(directory_fd_.fd(), temporary_);
    flock(fd_, LOCK_EX | LOCK_NB);
}

DecodedOutput::~DecodedOutput()
{
    if (fd_ >= 0) close(fd_);
    if (!committed_ && !temporary_.empty()) unlinkat(directory_fd_.fd(), temporary_.c_str(), 0);
}

std::string DecodedOutput::shown() const { return to_standard_output() ? "standard output" : path_; }

void DecodedOutput::failed(const char *what, int error) const
{
    raise_failure("Unable to %s %s: %s", what,
                  to_standard_output() ? "the file's copy that waits for standard output" : path_.c_str(),
                  std::strerror(error));
}

void DecodedOutput::write(const char *bytes, int64_t size, int64_t offset)
{
    // Skipped zeros stay holes, which read back as zeros. This holds only while no range is
    // written twice, since zeros would not replace earlier bytes. A skipped tail gets its length
    // from resize.
    if (vaskel_tool::all_zero(bytes, size)) return;
    while (size > 0) {
        const ssize_t put = pwrite(fd_, bytes, size_t(std::min<int64_t>(size, int64_t(1) << 30)), offset);
        if (put < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so it is reported as a full disk instead of looping without
        // progress.
        if (put <= 0) failed("write", put < 0 ? errno : ENOSPC);
        bytes += put;
        size -= put;
        offset += put;
    }
}

void DecodedOutput::resize(int64_t size)
{
    if (ftruncate(fd_, size) != 0) failed("write", errno);
    // Commit copies this many bytes to standard output.
    size_ = size;
}

void DecodedOutput::commit()
{
    if (to_standard_output()) {
        std::vector<char> buffer(size_t(1) << 20);
        std::fflush(stdout);
        for (int64_t at = 0; at < size_;) {
            const ssize_t got = pread(fd_, buffer.data(), size_t(std::min<int64_t>(size_ - at, int64_t(buffer.size()))), at);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) failed("read back", got < 0 ? errno : EIO);
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = ::write(STDOUT_FILENO, buffer.data() + done, size_t(got - done));
                if (put < 0 && errno == EINTR) continue;
                if (put < 0) raise_failure("Unable to write to standard output: %s", std::strerror(errno));
                done += put;
            }
            at += got;
        }
        committed_ = true;
        return;
    }
    if (fsync(fd_) != 0) failed("write", errno);
    if (temporary_.empty()) {
        // Named only now, under a temporary that a later run recognises
        // should a kill come before the rename, then renamed over the
        // target: linkat cannot replace a file.
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        for (int attempt = 0; temporary_.empty() && attempt < 100; ++attempt) {
            const std::string name = temporary_beside(leaf_);
            removed_ = std::make_unique<vaskel_tool::RemovedOnSignal>(directory_fd_.fd(), name);
            if (linkat(AT_FDCWD, proc.c_str(), directory_fd_.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                temporary_ = name;
            else if (errno != EEXIST)
                failed("create", errno);
        }
        if (temporary_.empty()) failed("create", EEXIST);
    }
    if (renameat(directory_fd_.fd(), temporary_.c_str(), directory_fd_.fd(), leaf_.c_str()) != 0) failed("write", errno);
    committed_ = true;
    removed_->disarm();
    if (fsync(directory_fd_.fd()) != 0) failed("flush the directory of", errno);
}
