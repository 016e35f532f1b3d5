#include "object_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "fail.h"

namespace vaskel_tool {

namespace {

void remove_stale_temporaries(const CodingFiles &files)
{
    DIR *dir = opendir(files.directory().c_str());
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent *entry = readdir(dir))
        if (files.is_temporary(entry->d_name)) stale.push_back(files.directory() + "/" + entry->d_name);
    closedir(dir);
    for (const std::string &path : stale) unlink(path.c_str());
}

}  // namespace

ObjectLock::ObjectLock(const CodingFiles &files, const std::string &shown)
{
    const std::string path = files.lock_file();
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) raise_failure("Unable to create %s%s: %s", shown.c_str(), path.c_str(), std::strerror(errno));
    int status;
    while ((status = flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (status != 0) {
        const int error = errno;
        close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK) raise_failure("%s", busy_message(shown + path).c_str());
        raise_failure("Unable to lock %s%s: %s", shown.c_str(), path.c_str(), std::strerror(error));
    }
    remove_stale_temporaries(files);
}

bool object_busy(const CodingFiles &files)
{
    const int fd = open(files.lock_file().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool busy = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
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

AtomicOutputs::AtomicOutputs(const CodingFiles &files, const std::string &shown) : files_(files), shown_(shown) {}

AtomicOutputs::~AtomicOutputs()
{
    for (const Output &o : outputs_) {
        if (o.fd >= 0) close(o.fd);
        if (!o.temporary.empty()) unlink(o.temporary.c_str());
    }
}

int AtomicOutputs::create(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        raise_failure("Unable to create %s%s: %s", shown_.c_str(), path.c_str(), std::strerror(EISDIR));
    Output o;
    o.path = path;
    o.temporary = files_.temporary_file(int(outputs_.size()));
    unlink(o.temporary.c_str());
    o.writes = 0;
    o.fd = open(o.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (o.fd < 0) raise_failure("Unable to create %s%s: %s", shown_.c_str(), path.c_str(), std::strerror(errno));
    outputs_.push_back(o);
    return int(outputs_.size()) - 1;
}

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

// errno as write `write` (from 1) of output n would set it if it were the
// one asked to fail, or 0.
int injected_fault(int n, int64_t write)
{
    static const WriteFault fault = write_fault();
    if (fault.output != n || fault.write != write) return 0;
    if (fault.kill) raise(SIGKILL);
    return ENOSPC;
}

}  // namespace

void AtomicOutputs::write(int n, const char *bytes, int64_t size, int64_t offset)
{
    Output &o = outputs_[size_t(n)];
    if (int error = injected_fault(n, ++o.writes))
        raise_failure("Unable to write %s%s: %s", shown_.c_str(), o.path.c_str(), std::strerror(error));
    const int64_t start = offset, length = size;
    while (size > 0) {
        const ssize_t put = pwrite(o.fd, bytes, size_t(std::min<int64_t>(size, int64_t(1) << 30)), offset);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0)
            raise_failure("Unable to write %s%s: %s", shown_.c_str(), o.path.c_str(),
                          put < 0 ? std::strerror(errno) : "no byte was written");
        bytes += put;
        size -= put;
        offset += put;
    }
    // Start these bytes on their way to the disk now, so that the flush
    // before the renames finds little left to do. Only a hint: the flush
    // itself reports any failure.
    sync_file_range(o.fd, start, length, SYNC_FILE_RANGE_WRITE);
}

void AtomicOutputs::resize(int n, int64_t size)
{
    const Output &o = outputs_[size_t(n)];
    if (ftruncate(o.fd, size) != 0)
        raise_failure("Unable to write %s%s: %s", shown_.c_str(), o.path.c_str(), std::strerror(errno));
}

bool all_zero(const char *bytes, int64_t size)
{
    // A first byte that is not zero settles most data at once; the rest is
    // compared with itself shifted by one word, a memcmp at memory speed.
    if (size == 0) return true;
    if (bytes[0] != 0) return false;
    int64_t head = std::min<int64_t>(size, 8);
    for (int64_t i = 1; i < head; ++i)
        if (bytes[i] != 0) return false;
    return size <= 8 || std::memcmp(bytes, bytes + 8, size_t(size - 8)) == 0;
}

namespace {

// Signals that would end the run, held back while the renames run.
constexpr int kDeferred[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile sig_atomic_t deferred_signal = 0;

void defer(int signal) { deferred_signal = signal; }

class DeferSignals {
public:
    DeferSignals()
    {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = defer;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kDeferred); ++i) sigaction(kDeferred[i], &action, &previous_[i]);
    }
    ~DeferSignals()
    {
        for (size_t i = 0; i < std::size(kDeferred); ++i) sigaction(kDeferred[i], &previous_[i], nullptr);
        if (deferred_signal != 0) raise(deferred_signal);
    }

private:
    struct sigaction previous_[std::size(kDeferred)];
};

}  // namespace

void AtomicOutputs::commit()
{
    for (Output &o : outputs_) {
        if (fsync(o.fd) != 0 || close(o.fd) != 0) {
            o.fd = -1;
            raise_failure("Unable to write %s%s: %s", shown_.c_str(), o.path.c_str(), std::strerror(errno));
        }
        o.fd = -1;
    }
    {
        const DeferSignals deferred;
        for (Output &o : outputs_) {
            if (rename(o.temporary.c_str(), o.path.c_str()) != 0)
                raise_failure("Unable to write %s%s: %s", shown_.c_str(), o.path.c_str(), std::strerror(errno));
            o.temporary.clear();
        }
    }
    const int dir = open(files_.directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool flushed = dir >= 0 && fsync(dir) == 0;
    if (dir >= 0) close(dir);
    if (!flushed)
        raise_failure("Unable to flush the directory %s%s: %s", shown_.c_str(), files_.directory().c_str(),
                      std::strerror(errno));
}

}  // namespace vaskel_tool
