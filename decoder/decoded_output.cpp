/*
 * Collects the restored bytes in a file that the target's name does not yet show, and delivers
 * them in one step at the end. The constructor settles where the bytes will go and opens that
 * hidden file, unnamed where the system allows it and under a random temporary name otherwise.
 * Writes then land at explicit offsets, and resize fixes the final length, which has to happen
 * before commit. Commit either renames the file over the target or, for standard output, copies it
 * there. Without a commit, the destructor leaves the target as it was.
 */
#include "decoded_output.h"

#include <fcntl.h>
#include <limits.h>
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

// An unnamed file in `directory`, which no kill can leave behind, when the
// file system has them and /proc can name it later for linkat; else -1.
int unnamed_file(const std::string &directory)
{
    // The umask still applies to 0666, so the file ends up with the permissions of an ordinarily
    // created one.
    const int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ".<leaf>.<12 random letters>" beside `target`, short enough for any file
// system: the way editors name the temporaries of a file they replace.
std::string temporary_beside(const std::string &target)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::random_device entropy;
    // Two dots and 12 letters add 14 bytes to the leaf, so with a NAME_MAX of 255 a leaf cut to
    // 239 gives a name of at most 253.
    std::string leaf = vaskel_tool::last_component(target).substr(0, NAME_MAX - 16);
    std::string name = "." + leaf + ".";
    for (int i = 0; i < 12; ++i) name += letters[entropy() % (sizeof letters - 1)];
    return parent_of(target) + "/" + name;
}

}  // namespace

DecodedOutput::DecodedOutput(const std::string &path, const std::string &scratch_directory) : path_(path)
{
    if (to_standard_output()) {
        // Unnamed where the pieces are, which had room for them; $TMPDIR
        // (often a tmpfs, in memory) only when that cannot take one.
        const char *tmp = std::getenv("TMPDIR");
        fd_ = unnamed_file(scratch_directory);
        if (fd_ < 0) fd_ = unnamed_file(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
        if (fd_ < 0) {
            temporary_ = temporary_beside(scratch_directory + "/decoded");
            fd_ = open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd_ < 0) failed("create", errno);
            // The open descriptor keeps the file alive without its name, and the kernel frees it
            // on close. Clearing temporary_ leaves the destructor no name to remove.
            unlink(temporary_.c_str());
            temporary_.clear();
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
    // As the shell's > would, through links to where the file is or is to be.
    for (int links = 0; lstat(target_.c_str(), &st) == 0 && S_ISLNK(st.st_mode); ++links) {
        std::vector<char> link(PATH_MAX + 1);
        const ssize_t n = readlink(target_.c_str(), link.data(), link.size() - 1);
        // The link count ends a cycle of symlinks, which would otherwise be followed forever.
        if (n < 0 || links == 40) failed("create", n < 0 ? errno : ELOOP);
        const std::string to(link.data(), size_t(n));
        // A relative link counts from the directory that holds it: /a/b pointing to c/d becomes
        // /a/c/d. A dangling link is followed too, and the file is then made where it points.
        target_ = to[0] == '/' ? to : parent_of(target_) + "/" + to;
    }
    if (stat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) failed("create", EISDIR);
    directory_ = parent_of(target_);
    if (stat(directory_.c_str(), &st) != 0) {
        if (errno == ENOENT)
            raise_failure("Unable to create %s: the directory %s does not exist; nothing was written", path.c_str(),
                          directory_.c_str());
        failed("create", errno);
    }
    if (!S_ISDIR(st.st_mode)) failed("create", ENOTDIR);
    fd_ = unnamed_file(directory_);
    if (fd_ >= 0) return;
    // O_EXCL refuses a name that is already taken, so no existing file is opened by accident. Only
    // that clash is worth another random name; other errors end the attempt at once.
    for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
        temporary_ = temporary_beside(target_);
        fd_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST) failed("create", errno);
    }
    if (fd_ < 0) failed("create", EEXIST);
}

DecodedOutput::~DecodedOutput()
{
    if (fd_ >= 0) close(fd_);
    // After a commit the temporary name has already been renamed away, so only an abandoned output
    // has one to remove.
    if (!committed_ && !temporary_.empty()) unlink(temporary_.c_str());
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
        // Text still buffered by stdio has to go out before the direct writes below, or it would
        // come after the data.
        std::fflush(stdout);
        for (int64_t at = 0; at < size_;) {
            const ssize_t got = pread(fd_, buffer.data(), size_t(std::min<int64_t>(size_ - at, int64_t(buffer.size()))), at);
            if (got < 0 && errno == EINTR) continue;
            // The file ending before size_ would otherwise repeat the same read forever.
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
    // The contents must reach the disk before the rename, or a crash could leave the target's name
    // on an incomplete file.
    if (fsync(fd_) != 0) failed("write", errno);
    if (temporary_.empty()) {
        // Named only now, under a temporary, then renamed over the target:
        // linkat cannot replace a file.
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        for (int attempt = 0; temporary_.empty() && attempt < 100; ++attempt) {
            const std::string name = temporary_beside(target_);
            if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                temporary_ = name;
            else if (errno != EEXIST)
                failed("create", errno);
        }
        if (temporary_.empty()) failed("create", EEXIST);
    }
    if (rename(temporary_.c_str(), target_.c_str()) != 0) failed("write", errno);
    // Set before the directory is flushed: the target is already replaced, so a failure below
    // reports that the rename may not survive a crash, and does not undo it.
    committed_ = true;
    const int dir = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flushed = dir >= 0 && fsync(dir) == 0;
    if (dir >= 0) close(dir);
    if (!flushed) failed("flush the directory of", errno);
}
