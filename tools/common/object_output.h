// How both tools change a coded object: under an exclusive lock for the
// whole run, every output written under a temporary name, and all of them
// put in place at one commit point.
//
// The commit of a run, in order:
//   1. every output is written to a temporary of its directory's work
//      directory (<dir>/.vaskel/<run>-<n>.<base>), flushed, and the work
//      directories flushed;
//   2. a commit record naming every rename (temporary -> final name) is
//      written as <run>-record.<base>, flushed, and renamed to
//      commit.<base> in the first directory's work directory, which is
//      flushed: this rename is the commit point;
//   3. the temporaries are renamed over the final names, and the
//      directories flushed;
//   4. the record is removed, and its directory flushed.
// A kill or power cut before the commit point leaves the old object and
// temporaries that no record names; after it, the record names the new one.
// The next run, under the lock, finds either (InterruptedRun): it removes
// unrecorded temporaries (rolls back) or does the renames the record names
// whose temporaries are still there (rolls forward; a rename already done
// has no temporary left), and only then reads the object. --verify reads
// the recorded object through its temporaries and changes nothing.
//
// Several directories (an object spread over them) commit as one: each
// output's temporary lies in the work directory of its own directory (a
// rename stays within one file system), and the one record, in the first
// directory, names every directory after the first by its absolute path.
//
// The work directory's name has no '_' and does not end in ".lock", so no
// file of any object (<base>_..., <base>.lock) can take it, and nothing but
// temporaries and records ever lies in it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "coding_files.h"

namespace vaskel_tool {

// flock on the object's lock file, held until destroyed. A second run on
// the same object, by either tool, is refused. The lock file is opened
// without following a symbolic link and only when it is a regular file.
// `shown` is put before paths in messages (the working directory and a '/',
// or nothing).
class ObjectLock {
public:
    ObjectLock(const CodingFiles &files, const std::string &shown);
    ~ObjectLock();
    ObjectLock(const ObjectLock &) = delete;
    ObjectLock &operator=(const ObjectLock &) = delete;

private:
    int fd_ = -1;
};

// What a run that was killed, or cut off by a power cut, left of its commit
// in the object's directories, found by the next run under the lock. Finding
// changes nothing.
class InterruptedRun {
public:
    // `directories`: the object's, the first holding its commit record.
    InterruptedRun(const std::vector<CodingFiles> &directories, const std::string &shown);

    // Whether anything was left: temporaries, or a commit record.
    bool found() const { return committed_ || !stale_.empty(); }
    // Whether the run passed its commit point: the object is its new one,
    // some of whose files still lie under their temporary names.
    bool committed() const { return committed_; }
    // Where the file at `path` of the object is to be read until the
    // interrupted run is settled: its temporary when the record names one
    // still there, else `path` itself.
    std::string source(const std::string &path) const;
    // A sentence for --verify: what was left and what the next run does.
    std::string description() const;
    // Rolls forward (a committed run) or back (an uncommitted one), saying
    // which on standard error; Failure when a rename or removal fails.
    void settle();

private:
    struct Rename {
        size_t directory;
        std::string temporary, final;  // leaves: in the work directory, in the directory
    };
    std::string work_path(size_t directory, const std::string &leaf) const;
    std::string final_path(size_t directory, const std::string &leaf) const;

    std::vector<std::string> directories_;  // as the record resolves them
    std::string shown_, base_;
    bool committed_ = false;
    std::string record_;  // its path, when committed
    std::vector<Rename> renames_;
    std::vector<std::string> stale_;  // paths of unrecorded temporaries
    std::map<std::string, std::string> sources_;
};

// Whether another run holds the object's lock now; false when there is no
// lock file. Takes nothing and writes nothing.
bool object_busy(const CodingFiles &files);

// What a run says when another holds the lock file at `lock_path`.
std::string busy_message(const std::string &lock_path);

// The outputs of one run, committed together. Failures throw Failure with a
// message naming the final file as `shown` + its path.
class AtomicOutputs {
public:
    // `directories`: the object's; the first holds the commit record.
    AtomicOutputs(std::vector<CodingFiles> directories, const std::string &shown);
    AtomicOutputs(const CodingFiles &files, const std::string &shown);
    // Removes every temporary of a run that did not reach its commit point.
    ~AtomicOutputs();
    AtomicOutputs(const AtomicOutputs &) = delete;
    AtomicOutputs &operator=(const AtomicOutputs &) = delete;

    // A new empty temporary for the file at `path`, which lies in
    // directories[directory]; returns its number. Refused when `path` is a
    // directory, which no rename could replace.
    int create(const std::string &path, size_t directory = 0);
    // All `size` bytes at `offset` of output n. Writes of one output must
    // not overlap in time; different outputs may be written on different
    // threads at once.
    void write(int n, const char *bytes, int64_t size, int64_t offset);
    // Sets output n to `size` bytes: what was not written reads as zeros
    // and takes no room on the disk.
    void resize(int n, int64_t size);
    // Steps 1 to 4 above. Ctrl-C or a termination signal from the commit
    // point to the end takes effect after it.
    void commit();

private:
    struct Output {
        std::string path, temporary;  // the final path; the temporary's leaf
        size_t directory;
        int fd;
        int64_t writes;  // calls of write() so far
    };
    int work_directory(size_t directory);  // made and opened on first use

    std::vector<CodingFiles> directories_;
    std::string shown_;
    std::string run_;  // this run's tag in its temporaries' names
    std::vector<int> work_fds_;
    std::vector<Output> outputs_;
    std::string record_temporary_;
    bool committed_ = false;
};

// Whether all `size` bytes are zero: such a stretch of a new output can be
// left a hole.
bool all_zero(const char *bytes, int64_t size);

// A fault hook for tests: VASKEL_FAULT_WRITE=N.W makes write W (from 1) of
// output N (from 0, in the order of create()) fail as on a full disk;
// N.W:kill instead ends the process there with SIGKILL, as a user's kill -9
// would. Outputs of one run may be written on several threads, so the place
// is named per output, not by a count of all writes.
constexpr char kFaultWriteVariable[] = "VASKEL_FAULT_WRITE";

}  // namespace vaskel_tool
