/*
 * Replaces a set of files of an object as one step, even across several directories, and finishes
 * or undoes such a step when a run stopped partway. AtomicOutputs takes outputs through create,
 * write and resize into temporaries in work directories; commit flushes them, renames a
 * checksummed record into place, and only then renames the temporaries to their final names.
 * InterruptedRun looks for that record on a later run: source leads readers to temporaries still
 * waiting, and settle completes the renames or deletes the leftovers. ObjectLock keeps two runs
 * off the same object meanwhile.
 */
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
#include <filesystem>
#include <memory>

#include "checksums.h"
#include "fail.h"
#include "regular_file.h"

namespace vaskel_tool {

namespace {

constexpr char kRecordMagic[] = "vaskel commit 1\n";
// Reading stops once the text has passed 16 MiB, which bounds the memory a wrong file at the
// record's path can take.
constexpr size_t kRecordLimit = size_t(1) << 24;  // a few lines per file of an object

// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void fail_errno(const char *what, const std::string &shown, const std::string &path)
{
    raise_failure("Unable to %s %s%s: %s", what, shown.c_str(), path.c_str(), std::strerror(errno));
}

void flush_directory(int fd, const std::string &shown, const std::string &path)
{
    if (fsync(fd) != 0) fail_errno("flush the directory", shown, path);
}

// A directory, opened to be flushed or to rename in.
int open_directory(const std::string &path, Follow follow)
{
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow == Follow::no ? O_NOFOLLOW : 0));
}

// Owns the descriptor for one scope. A failed open ends in fail_errno, so fd() is valid wherever
// the object exists; copying is barred because two owners would close the same descriptor.
class DirectoryFd {
public:
    DirectoryFd(const std::string &path, Follow follow, const std::string &shown) : fd_(open_directory(path, follow))
    {
        if (fd_ < 0) fail_errno("open the directory", shown, path);
    }
    ~DirectoryFd() { close(fd_); }
    DirectoryFd(const DirectoryFd &) = delete;
    DirectoryFd &operator=(const DirectoryFd &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The run that reads a record may start from another working directory. With /data as the working
// directory, "disk2" becomes "/data/disk2".
std::string absolute(const std::string &directory)
{
    return !directory.empty() && directory[0] == '/' ? directory : working_directory() + "/" + directory;
}

// Record fields are "<length>:<bytes>", so that a name may hold any byte.
std::string field(const std::string &text) { return std::to_string(text.size()) + ":" + text; }

// A cursor over a record's text, which it refers to and does not copy, so the text must outlive
// it. A word that does not match leaves the position alone, which lets a loop probe for one more
// "rename " line and then go on to the checksum. A failed text() may already have passed the
// length, so parsing has to stop there.
class RecordReader {
public:
    explicit RecordReader(const std::string &text) : text_(text) {}
    bool word(const char *expected)
    {
        const size_t n = std::strlen(expected);
        if (text_.compare(at_, n, expected) != 0) return false;
        at_ += n;
        return true;
    }
    bool number(size_t &value)
    {
        const size_t start = at_;
        value = 0;
        // Twelve digits cannot overflow a 64-bit size_t; a thirteenth is left unread and makes the
        // next expected word fail.
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && at_ - start < 12)
            value = value * 10 + size_t(text_[at_++] - '0');
        return at_ > start;
    }
    bool text(std::string &value)
    {
        size_t n = 0;
        // "4:f_k1" gives 4, skips the colon and takes "f_k1". The length is compared with what
        // remains, not added to the position, so a huge one cannot wrap round.
        if (!number(n) || !word(":") || n > text_.size() - at_) return false;
        value = text_.substr(at_, n);
        at_ += n;
        return true;
    }
    bool at_end() const { return at_ == text_.size(); }
    size_t at() const { return at_; }

private:
    const std::string &text_;
    size_t at_ = 0;
};

std::string hex8(uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08x", unsigned(value));
    return text;
}

// lstat looks at the name itself: a symbolic link counts as existing even when its target is gone.
bool exists_unfollowed(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

ObjectLock::ObjectLock(const CodingFiles &files, const std::string &shown)
{
    const std::string path = files.lock_file();
    struct stat st;
    fd_ = open_regular(path, O_RDWR | O_CREAT, Follow::no, st);
    if (fd_ < 0)
        raise_failure("Unable to create %s%s: %s", shown.c_str(), path.c_str(), open_refusal(fd_, st, errno).c_str());
    int status;
    while ((status = flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (status != 0) {
        // Kept before close, which may set errno anew.
        const int error = errno;
        close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK) raise_failure("%s", busy_message(shown + path).c_str());
        raise_failure("Unable to lock %s%s: %s", shown.c_str(), path.c_str(), std::strerror(error));
    }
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
        // Only EWOULDBLOCK means that someone holds the lock; other failures of flock report the
        // object as not busy.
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

namespace {

// A record names its first directory as given and the others absolute: a
// file is looked up by its absolute path, so that "disk2/f_k1" is found
// however it was named.
std::string lookup_key(const std::string &path)
{
    // The work is on the text alone and resolves no links: under /data, both "disk2/f_k1" and
    // "disk2/./f_k1" give "/data/disk2/f_k1".
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

}  // namespace

// Works out how the last run ended and changes nothing on disk. A whole record sets committed_ and
// fills renames_ and sources_; temporaries that no record names go to stale_. At least one
// directory is needed, and the record is looked for in the first.
InterruptedRun::InterruptedRun(const std::vector<CodingFiles> &directories, const std::string &shown)
    : shown_(shown), base_(directories.at(0).base())
{
    for (const CodingFiles &files : directories) directories_.push_back(files.directory());
    const std::string record = directories[0].commit_record();
    struct stat st;
    const int fd = open_regular(record, O_RDONLY, Follow::no, st);
    // Only a missing file counts as no record. Any other refusal stops here, since going on could
    // treat a committed object as uncommitted.
    if (fd < 0 && !(fd == -1 && (errno == ENOENT || errno == ENOTDIR)))
        raise_failure("Unable to read %s%s: %s", shown.c_str(), record.c_str(), open_refusal(fd, st, errno).c_str());
    if (fd >= 0) {
        std::string text;
        char buffer[65536];
        ssize_t got;
        // A text cut short by a read error fails the checks below.
        while (text.size() <= kRecordLimit && ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)))
            if (got > 0) text.append(buffer, size_t(got));
        close(fd);
        // A record is whole once renamed into place; one that is not was
        // damaged since, and which of its renames were done is unknown.
        RecordReader r(text);
        bool whole = r.word(kRecordMagic);
        // Index 0 is the directory the record was found through, and the record does not name it.
        // The others must be numbered in order, so the first "directory" line has to say 1.
        std::vector<std::string> named = {directories_[0]};
        while (whole && r.word("directory ")) {
            std::string path;
            size_t index = 0;
            whole = r.number(index) && index == named.size() && r.word(" ") && r.text(path) && r.word("\n");
            named.push_back(path);
        }
        while (whole && r.word("rename ")) {
            // The index must be one of the directories already named, and neither name may hold a
            // slash, so that both are plain entries of a directory.
            Rename rename;
            whole = r.number(rename.directory) && rename.directory < named.size() && r.word(" ") &&
                    r.text(rename.temporary) && r.word(" ") && r.text(rename.final) && r.word("\n") &&
                    rename.temporary.find('/') == std::string::npos && rename.final.find('/') == std::string::npos;
            renames_.push_back(rename);
        }
        // Taken before the checksum line is read, because the checksum covers exactly the bytes
        // ahead of it.
        const size_t body = r.at();
        std::string crc;
        whole = whole && r.word("checksum ") && r.text(crc) && r.word("\n") && r.at_end() &&
                crc == hex8(crc32c(text.data(), int64_t(body)));
        if (!whole)
            raise_failure("%s%s, the commit record of an interrupted run, is damaged: which of its files were put in "
                          "place is unknown. Nothing was changed. Check the object with vaskelDecoder --verify after "
                          "removing the record.",
                          shown.c_str(), record.c_str());
        committed_ = true;
        record_ = record;
        directories_ = named;
        // A temporary that still exists is a rename not yet done, so its final name still shows
        // the old file or none. Where the temporary is gone, the final path is read as it stands.
        for (const Rename &rename : renames_)
            if (exists_unfollowed(work_path(rename.directory, rename.temporary)))
                sources_[lookup_key(final_path(rename.directory, rename.final))] = work_path(rename.directory, rename.temporary);
    }
    for (size_t d = 0; d < directories_.size(); ++d) {
        const std::string work = d < directories.size() ? directories[d].work_directory()
                                                        : CodingFiles(directories_[d], "").work_directory();
        DIR *dir = nullptr;
        const int dir_fd = open_directory(work, Follow::no);
        // fdopendir takes over the descriptor and closedir closes it; only when fdopendir fails is
        // it closed here.
        if (dir_fd >= 0 && (dir = fdopendir(dir_fd)) == nullptr) close(dir_fd);
        if (dir == nullptr) continue;
        while (const dirent *entry = readdir(dir)) {
            const std::string leaf = entry->d_name;
            // The first directory's pattern serves for all of them, because create makes every
            // temporary name from directories_[0].
            if (!directories[0].is_temporary(leaf)) continue;
            bool recorded = false;
            // A recorded temporary is part of the committed object and must stay out of stale_,
            // which settle deletes.
            for (const Rename &rename : renames_) recorded = recorded || (rename.directory == d && rename.temporary == leaf);
            if (!recorded) stale_.push_back(work + "/" + leaf);
        }
        closedir(dir);
    }
}

std::string InterruptedRun::work_path(size_t directory, const std::string &leaf) const
{
    return CodingFiles(directories_[directory], "").work_directory() + "/" + leaf;
}

std::string InterruptedRun::final_path(size_t directory, const std::string &leaf) const
{
    return directories_[directory] + "/" + leaf;
}

// Gives the file to read for a final path: the waiting temporary if there is one, otherwise the
// path unchanged.
std::string InterruptedRun::source(const std::string &path) const
{
    const auto found = sources_.find(lookup_key(path));
    return found == sources_.end() ? path : found->second;
}

// Meant for a run known to be interrupted: with no record and an empty stale_ it would still speak
// of 0 temporaries.
std::string InterruptedRun::description() const
{
    if (committed_)
        return "an interrupted run committed a new object (" + shown_ + record_ + ") but put only some of its " +
               "files in place; they are read from its temporaries, and the next vaskelEncoder or vaskelDecoder " +
               "run puts them in place";
    return "an interrupted run left " + std::to_string(stale_.size()) +
           " temporaries and did not commit; the object is the one before it, and the next vaskelEncoder or "
           "vaskelDecoder run removes them";
}

// Can be repeated after a stop partway: the record stays until the renames are through, and those
// already done are skipped because their temporaries are gone.
void InterruptedRun::settle()
{
    if (committed_) {
        std::vector<size_t> touched;
        for (const Rename &rename : renames_) {
            const std::string from = work_path(rename.directory, rename.temporary);
            if (!exists_unfollowed(from)) continue;  // renamed before the interruption
            const std::string to = final_path(rename.directory, rename.final);
            if (std::rename(from.c_str(), to.c_str()) != 0) fail_errno("put in place", shown_, to);
            // One entry for each rename done here, which gives the count printed below; each
            // directory among them is then flushed once.
            touched.push_back(rename.directory);
        }
        for (size_t d = 0; d < directories_.size(); ++d)
            if (std::count(touched.begin(), touched.end(), d))
                flush_directory(DirectoryFd(directories_[d], Follow::yes, shown_).fd(), shown_, directories_[d]);
        // Removed only after the flushes above; earlier, a power cut could lose one of these
        // renames with no record left to repeat it.
        if (unlink(record_.c_str()) != 0) fail_errno("remove", shown_, record_);
        const std::string work = CodingFiles(directories_[0], "").work_directory();
        flush_directory(DirectoryFd(work, Follow::no, shown_).fd(), shown_, work);
        std::fprintf(stderr, "Rolled forward an interrupted run: it had committed its new object (%s%s), whose "
                             "last %zu files are now in place\n",
                     shown_.c_str(), record_.c_str(), touched.size());
    }
    // A leftover that has already gone is as good as removed.
    for (const std::string &path : stale_)
        if (unlink(path.c_str()) != 0 && errno != ENOENT) fail_errno("remove", shown_, path);
    if (!committed_ && !stale_.empty())
        std::fprintf(stderr, "Rolled back an interrupted run: it had not committed; its %zu temporaries are removed "
                             "and the object is the one before it\n",
                     stale_.size());
    // With these cleared, source returns paths unchanged and a second call does nothing.
    committed_ = false;
    stale_.clear();
    sources_.clear();
}

// Touches no file yet: -1 marks a work directory that create or commit has still to open. The
// random run id goes into the temporary names, to keep them apart from those of another run.
AtomicOutputs::AtomicOutputs(std::vector<CodingFiles> directories, const std::string &shown)
    : directories_(std::move(directories)), shown_(shown), run_(random_hex(8)), work_fds_(directories_.size(), -1)
{
    record_temporary_ = directories_.at(0).temporary_leaf(run_, "record");
}

AtomicOutputs::AtomicOutputs(const CodingFiles &files, const std::string &shown)
    : AtomicOutputs(std::vector<CodingFiles>{files}, shown)
{
}

// Undoes a run that did not commit. The work directories' descriptors are closed last, because the
// temporaries are removed relative to them.
AtomicOutputs::~AtomicOutputs()
{
    for (const Output &o : outputs_) {
        if (o.fd >= 0) close(o.fd);
        // Past the commit point the temporaries are the new object.
        if (!committed_) unlinkat(work_fds_[o.directory], o.temporary.c_str(), 0);
    }
    if (work_fds_[0] >= 0 && !committed_) unlinkat(work_fds_[0], record_temporary_.c_str(), 0);
    for (int fd : work_fds_)
        if (fd >= 0) close(fd);
}

int AtomicOutputs::work_directory(size_t directory)
{
    // A reference into work_fds_, so the assignment below also stores the descriptor for later
    // calls and for the destructor.
    int &fd = work_fds_.at(directory);
    if (fd >= 0) return fd;
    const std::string path = directories_[directory].work_directory();
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail_errno("create the directory", shown_, path);
    fd = open_directory(path, Follow::no);
    if (fd < 0) fail_errno("open the directory", shown_, path);
    return fd;
}

int AtomicOutputs::create(const std::string &path, size_t directory)
{
    const std::string &dir = directories_.at(directory).directory();
    // For the directory "/data/o", "/data/o/f_k1" passes, while "/data/oo/f_k1" and
    // "/data/o/x/f_k1" are refused. commit relies on this when it cuts the directory off the path.
    if (path.compare(0, dir.size() + 1, dir + "/") != 0 || path.find('/', dir.size() + 1) != std::string::npos)
        raise_failure("Unable to create %s%s: it is not a file of %s", shown_.c_str(), path.c_str(), dir.c_str());
    struct stat st;
    // A file cannot be renamed over a directory. Found here, nothing is lost; found in commit, it
    // would come after the commit point.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        raise_failure("Unable to create %s%s: %s", shown_.c_str(), path.c_str(), std::strerror(EISDIR));
    Output o;
    o.path = path;
    o.directory = directory;
    o.temporary = directories_[0].temporary_leaf(run_, std::to_string(outputs_.size()));
    o.writes = 0;
    // O_EXCL demands a new name. The mode is the usual one, less the umask, because the rename
    // carries it over to the final file.
    o.fd = openat(work_directory(directory), o.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0666);
    if (o.fd < 0) raise_failure("Unable to create %s%s: %s", shown_.c_str(), path.c_str(), std::strerror(errno));
    outputs_.push_back(o);
    // The index is the number by which write and resize know this output.
    return int(outputs_.size()) - 1;
}

namespace {

struct WriteFault {
    long long output = -1;  // -1: none
    long long write = 0;
    bool kill = false;
};

// Reads "<output>.<write>" with an optional ":kill": "1.3:kill" picks the third write of output 1
// and ends the process there. `output` is set last, so text that fails a check leaves it at -1 and
// no write fails.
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
    // SIGKILL cannot be caught and no destructor runs, so temporaries stay behind as after a real
    // kill.
    if (fault.kill) raise(SIGKILL);
    return ENOSPC;
}

}  // namespace

void AtomicOutputs::write(int n, const char *bytes, int64_t size, int64_t offset)
{
    Output &o = outputs_[size_t(n)];
    // Counts calls of this method, not rounds of the loop below, and the first call is 1.
    if (int error = injected_fault(n, ++o.writes))
        raise_failure("Unable to write %s%s: %s", shown_.c_str(), o.path.c_str(), std::strerror(error));
    const int64_t start = offset, length = size;
    while (size > 0) {
        // At most 1 GiB goes into one call, and a short count just brings another round with the
        // pointer, size and offset moved on.
        const ssize_t put = pwrite(o.fd, bytes, size_t(std::min<int64_t>(size, int64_t(1) << 30)), offset);
        if (put < 0 && errno == EINTR) continue;
        // Zero bytes written with some still left would repeat for ever, so it counts as a
        // failure.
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

// Bytes gained by growing the file read as zeros, so a stretch of zeros need not be written.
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
    // The first eight bytes are known to be zero, and equality with the data eight bytes on
    // carries that to the end. For 20 bytes, bytes 0 to 11 are compared with bytes 8 to 19.
    return size <= 8 || std::memcmp(bytes, bytes + 8, size_t(size - 8)) == 0;
}

namespace {

// Signals that would end the run, held back while the renames run.
constexpr int kDeferred[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The type a signal handler may write to; a later signal replaces an earlier one.
volatile sig_atomic_t deferred_signal = 0;

void defer(int signal) { deferred_signal = signal; }

// While it lives, the listed signals are only noted. The destructor puts the former handlers back
// first and then raises the noted signal, which so has its usual effect; the other way round,
// defer would just catch it again.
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

// Makes the outputs the object's files. They must be complete by now, because their descriptors
// are closed before the record is written.
void AtomicOutputs::commit()
{
    // Nothing to put in place needs no record, nor the directory that
    // would hold it (which a spread may be missing).
    if (outputs_.empty()) {
        committed_ = true;
        return;
    }
    for (Output &o : outputs_) {
        if (fsync(o.fd) != 0 || close(o.fd) != 0) {
            o.fd = -1;
            raise_failure("Unable to write %s%s: %s", shown_.c_str(), o.path.c_str(), std::strerror(errno));
        }
        o.fd = -1;
    }
    // Opened even when no output lies in the first directory, because the record goes there.
    const int work = work_directory(0);
    std::string record = kRecordMagic;
    for (size_t d = 1; d < directories_.size(); ++d)
        record += "directory " + std::to_string(d) + " " + field(absolute(directories_[d].directory())) + "\n";
    // The temporaries' names must last before a record can name them. A recorded temporary that is
    // missing is taken by the next run as already renamed, so a name lost in a power cut would
    // pass for a finished file.
    for (size_t d = 0; d < directories_.size(); ++d)
        if (work_fds_[d] >= 0) flush_directory(work_fds_[d], shown_, directories_[d].work_directory());
    for (const Output &o : outputs_) {
        // With directory 1 at "/data/d2", the output "/data/d2/f_k1" is recorded with the final
        // name "4:f_k1".
        record += "rename " + std::to_string(o.directory) + " " + field(o.temporary) + " " +
                  field(o.path.substr(directories_[o.directory].directory().size() + 1)) + "\n";
    }
    // The checksum is worked out before this line is appended, so it covers everything above it,
    // as the reader expects.
    record += "checksum " + field(hex8(crc32c(record.data(), int64_t(record.size())))) + "\n";
    const std::string record_path = directories_[0].commit_record();
    const int fd = openat(work, record_temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail_errno("create", shown_, record_path);
    // A short write counts as a failure, since a record must be whole.
    const bool written = ::write(fd, record.data(), record.size()) == ssize_t(record.size()) && fsync(fd) == 0;
    const int error = errno;
    if (close(fd) != 0 || !written) {
        errno = written ? errno : error;
        fail_errno("write", shown_, record_path);
    }

    // Lives until commit returns, so a signal such as SIGINT takes effect after the renames and
    // not between them.
    const DeferSignals deferred;
    // The commit point.
    const std::string record_leaf = record_path.substr(directories_[0].work_directory().size() + 1);
    if (renameat(work, record_temporary_.c_str(), work, record_leaf.c_str()) != 0)
        fail_errno("write", shown_, record_path);
    // Set before the flush, which may itself fail: from the rename on, the destructor must not
    // delete temporaries that the record names.
    committed_ = true;
    // Without this flush a power cut could keep some of the final renames and lose the record,
    // leaving a mixture of old and new files.
    flush_directory(work, shown_, directories_[0].work_directory());

    // From here a failure leaves the new object committed: the next run
    // finishes these renames.
    std::vector<bool> touched(directories_.size(), false);
    std::vector<std::unique_ptr<DirectoryFd>> directory_fds(directories_.size());
    for (const Output &o : outputs_) {
        const std::string &dir = directories_[o.directory].directory();
        // Opened at the first output of each directory and kept, so that the same descriptor
        // serves its other renames and the flush below.
        if (!directory_fds[o.directory]) directory_fds[o.directory] = std::make_unique<DirectoryFd>(dir, Follow::yes, shown_);
        const std::string leaf = o.path.substr(dir.size() + 1);
        if (renameat(work_fds_[o.directory], o.temporary.c_str(), directory_fds[o.directory]->fd(), leaf.c_str()) != 0)
            raise_failure("Unable to write %s%s: %s; the new object is committed, and the next run of vaskelEncoder "
                          "or vaskelDecoder puts it in place",
                          shown_.c_str(), o.path.c_str(), std::strerror(errno));
        touched[o.directory] = true;
    }
    // The final names must last before the record goes, since after that no run would repeat a
    // lost rename.
    for (size_t d = 0; d < directories_.size(); ++d)
        if (touched[d]) flush_directory(directory_fds[d]->fd(), shown_, directories_[d].directory());
    if (unlinkat(work, record_leaf.c_str(), 0) != 0) fail_errno("remove", shown_, record_path);
    // Flushed, so that no record can come back after a power cut to name
    // the temporaries of a later run.
    flush_directory(work, shown_, directories_[0].work_directory());
}

}  // namespace vaskel_tool
