#include "atomic_outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "checksums.h"
#include "commit_record.h"
#include "fail.h"
#include "write_fault.h"

namespace vaskel_tool {

namespace {

std::string absolute(const std::string &directory)
{
    return !directory.empty() && directory[0] == '/' ? directory : working_directory() + "/" + directory;
}

// A file of this run's holding `text`, flushed; its name is flushed in its
// directory by the caller.
void make_flushed(int directory, const std::string &leaf, const std::string &text, const std::string &shown,
                  const std::string &path)
{
    const int fd = openat(directory, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail_errno("create", shown, path);
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
    if (close(fd) != 0 || !written) fail_errno("write", shown, path);
}

}  // namespace

AtomicOutputs::AtomicOutputs(std::vector<CodingFiles> directories, const std::string &shown)
    : directories_(std::move(directories)), shown_(shown), run_(random_hex(8)), places_(directories_.size())
{
    record_temporary_ = directories_.at(0).temporary_leaf(run_, "record");
}

AtomicOutputs::AtomicOutputs(const CodingFiles &files, const std::string &shown)
    : AtomicOutputs(std::vector<CodingFiles>{files}, shown)
{
}

AtomicOutputs::~AtomicOutputs()
{
    for (Output &o : outputs_) {
        if (o.fd >= 0) close(o.fd);
        // Past the commit point the temporaries are the new object.
        if (!committed_) unlinkat(places_[o.directory].work.fd(), o.temporary.c_str(), 0);
    }
    if (committed_) return;
    if (places_[0].work.open()) unlinkat(places_[0].work.fd(), record_temporary_.c_str(), 0);
    for (size_t d = 0; d < places_.size(); ++d)
        if (places_[d].mark) unlinkat(places_[d].work.fd(), directories_[0].mark_leaf(run_, d).c_str(), 0);
}

// The first directory's work directory and mark come first and are flushed
// before anything of the run is made elsewhere: a temporary of this run
// that a power cut keeps anywhere then finds, through its directory's mark,
// the one directory whose record says whether the run committed.
AtomicOutputs::Place &AtomicOutputs::place(size_t directory)
{
    if (directory != 0) place(0);
    Place &p = places_.at(directory);
    if (p.mark) return p;
    const std::string &path = directories_[directory].directory();
    p.dir = DirectoryFd(path, true);
    if (!p.dir.open()) fail_errno("open the directory", shown_, path);
    p.leaf = work_leaf(p.dir.fd());
    const std::string work = work_path(directory);
    const bool made = mkdirat(p.dir.fd(), p.leaf.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) fail_errno("create the directory", shown_, work);
    // Its name, before anything in it is relied on.
    if (made) flush_directory(p.dir.fd(), shown_, path);
    p.work = DirectoryFd(p.dir.fd(), p.leaf);
    if (!p.work.open())
        raise_failure("Unable to use %s%s: %s; nothing was written", shown_.c_str(), work.c_str(),
                      errno == ELOOP || errno == ENOTDIR ? "it is not a directory (a symbolic link is not followed "
                                                           "there)"
                                                         : std::strerror(errno));
    struct stat st;
    if (fstat(p.work.fd(), &st) != 0) fail_errno("open the directory", shown_, work);
    if (!distrust(st).empty())
        raise_failure("Unable to trust %s%s, where runs keep their temporaries and commit records: %s. Nothing was "
                      "written. Remove it once no run of yours is using the object.",
                      shown_.c_str(), work.c_str(), distrust(st).c_str());
    const std::string mark = directories_[0].mark_leaf(run_, directory);
    p.mark = std::make_unique<RemovedOnSignal>(p.work.fd(), mark);
    // A mark elsewhere names the first directory: once the run is over
    // there (no mark, no record), what it left here can be removed.
    make_flushed(p.work.fd(), mark, directory == 0 ? "" : absolute(directories_[0].directory()) + "\n", shown_,
                 work + "/" + mark);
    flush_directory(p.work.fd(), shown_, work);
    return p;
}

int AtomicOutputs::create(const std::string &path, size_t directory)
{
    const std::string &dir = directories_.at(directory).directory();
    if (path.compare(0, dir.size() + 1, dir + "/") != 0 || path.find('/', dir.size() + 1) != std::string::npos)
        raise_failure("Unable to create %s%s: it is not a file of %s", shown_.c_str(), path.c_str(), dir.c_str());
    const Place &p = place(directory);
    const std::string leaf = path.substr(dir.size() + 1);
    struct stat st;
    if (fstatat(p.dir.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        raise_failure("Unable to create %s%s: %s", shown_.c_str(), path.c_str(), std::strerror(EISDIR));
    // Refused before anything is committed: a rename that cannot be done
    // would leave a record that no later run could finish.
    if (const std::string held = held_by_another(p.dir.fd(), leaf); !held.empty())
        raise_failure("Unable to write %s%s: %s; nothing was written", shown_.c_str(), path.c_str(), held.c_str());
    Output o;
    o.path = path;
    o.directory = directory;
    o.temporary = directories_[0].temporary_leaf(run_, std::to_string(outputs_.size()));
    o.writes = 0;
    o.removed = std::make_unique<RemovedOnSignal>(p.work.fd(), o.temporary);
    o.fd = openat(p.work.fd(), o.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (o.fd < 0) raise_failure("Unable to create %s%s: %s", shown_.c_str(), path.c_str(), std::strerror(errno));
    outputs_.push_back(std::move(o));
    return int(outputs_.size()) - 1;
}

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

void AtomicOutputs::commit()
{
    // Nothing to put in place needs no record, nor the directory that
    // would hold it (which a spread may be missing).
    if (outputs_.empty()) {
        committed_ = true;
        return;
    }
    // 1. The temporaries' bytes, then their names.
    for (Output &o : outputs_) {
        if (fsync(o.fd) != 0 || close(o.fd) != 0) {
            o.fd = -1;
            raise_failure("Unable to write %s%s: %s", shown_.c_str(), o.path.c_str(), std::strerror(errno));
        }
        o.fd = -1;
    }
    for (size_t d = 0; d < places_.size(); ++d)
        if (places_[d].mark) flush_directory(places_[d].work.fd(), shown_, work_path(d));

    // 2. The record, whole, then its name: the commit point.
    const Place &home = place(0);
    CommitRecord record;
    record.run = run_;
    record.directories.emplace_back();
    for (size_t d = 1; d < directories_.size(); ++d) record.directories.push_back(absolute(directories_[d].directory()));
    for (const Output &o : outputs_)
        record.renames.push_back({o.directory, o.temporary, o.path.substr(directories_[o.directory].directory().size() + 1)});
    const std::string text = format_record(record);
    const std::string record_path = work_path(0) + "/" + directories_[0].record_leaf();
    record_removed_ = std::make_unique<RemovedOnSignal>(home.work.fd(), record_temporary_);
    const int fd =
        openat(home.work.fd(), record_temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail_errno("create", shown_, record_path);
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
    const int error = errno;
    if (close(fd) != 0 || !written) {
        errno = written ? errno : error;
        fail_errno("write", shown_, record_path);
    }
    const DeferSignals deferred;
    const std::string record_leaf = directories_[0].record_leaf();
    if (renameat(home.work.fd(), record_temporary_.c_str(), home.work.fd(), record_leaf.c_str()) != 0)
        fail_errno("write", shown_, record_path);
    committed_ = true;
    for (Output &o : outputs_) o.removed->disarm();
    for (Place &p : places_)
        if (p.mark) p.mark->disarm();
    record_removed_->disarm();
    flush_directory(home.work.fd(), shown_, work_path(0));

    // 3. The renames, flushed in both directories, before the record that
    // would finish them goes. From here a failure leaves the new object
    // committed: the next run finishes these renames.
    std::vector<bool> touched(directories_.size(), false);
    for (const Output &o : outputs_) {
        const Place &p = places_[o.directory];
        const std::string leaf = o.path.substr(directories_[o.directory].directory().size() + 1);
        if (renameat(p.work.fd(), o.temporary.c_str(), p.dir.fd(), leaf.c_str()) != 0)
            raise_failure("Unable to write %s%s: %s; the new object is committed, and the next run of vaskelEncoder "
                          "or vaskelDecoder puts it in place",
                          shown_.c_str(), o.path.c_str(), std::strerror(errno));
        touched[o.directory] = true;
    }
    for (size_t d = 0; d < directories_.size(); ++d)
        if (touched[d]) {
            flush_directory(places_[d].dir.fd(), shown_, directories_[d].directory());
            flush_directory(places_[d].work.fd(), shown_, work_path(d));
        }

    // 4. The record, flushed, so that no record can come back after a power
    // cut to name the temporaries of a later run; then the marks, which
    // without temporaries or a record mean nothing.
    if (unlinkat(home.work.fd(), record_leaf.c_str(), 0) != 0) fail_errno("remove", shown_, record_path);
    flush_directory(home.work.fd(), shown_, work_path(0));
    for (size_t d = 0; d < places_.size(); ++d)
        if (places_[d].mark) unlinkat(places_[d].work.fd(), directories_[0].mark_leaf(run_, d).c_str(), 0);
}

}  // namespace vaskel_tool
