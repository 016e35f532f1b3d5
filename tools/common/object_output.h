// How both tools change a coded object in Coding/: under an exclusive lock
// for the whole run, writing every output under a short temporary name and
// renaming them into place only once all are written and flushed. A run that
// fails or is killed before that leaves the object as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coding_files.h"

namespace vaskel_tool {

// flock on the object's lock file, held until destroyed. A second run on
// the same object, by either tool, is refused. The holder removes the
// temporaries that a killed run left behind. `shown` is put before paths in
// messages (the working directory and a '/', or nothing).
class ObjectLock {
public:
    ObjectLock(const CodingFiles &files, const std::string &shown);
    ~ObjectLock();
    ObjectLock(const ObjectLock &) = delete;
    ObjectLock &operator=(const ObjectLock &) = delete;

private:
    int fd_ = -1;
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
    AtomicOutputs(const CodingFiles &files, const std::string &shown);
    // Removes every temporary not yet committed.
    ~AtomicOutputs();
    AtomicOutputs(const AtomicOutputs &) = delete;
    AtomicOutputs &operator=(const AtomicOutputs &) = delete;

    // A new empty temporary for the file at `path`; returns its number.
    // Refused when `path` is a directory, which no rename could replace.
    int create(const std::string &path);
    // All `size` bytes at `offset` of output n. Writes of one output must
    // not overlap in time; different outputs may be written on different
    // threads at once.
    void write(int n, const char *bytes, int64_t size, int64_t offset);
    // Sets output n to `size` bytes: what was not written reads as zeros
    // and takes no room on the disk.
    void resize(int n, int64_t size);
    // Flushes every output to the disk, then renames them into place in the
    // order they were created, then flushes the directory. Ctrl-C or a
    // termination signal during the renames takes effect after them, so
    // that they are not cut short by it.
    void commit();

private:
    struct Output {
        std::string path, temporary;
        int fd;
        int64_t writes;  // calls of write() so far
    };
    const CodingFiles &files_;
    std::string shown_;
    std::vector<Output> outputs_;
};

// Whether all `size` bytes are zero: such a stretch of a new output can be
// left a hole.
bool all_zero(const char *bytes, int64_t size);

// A fault hook for tests: VASKEL_FAULT_WRITE=N.W makes write W (from 1) of
// output N (from 0, in the order of create(), the N of its temporary's
// name) fail as on a full disk; N.W:kill instead ends the process there with
// SIGKILL, as a user's kill -9 would. Outputs of one run may be written on
// several threads, so the place is named per output, not by a count of all
// writes.
constexpr char kFaultWriteVariable[] = "VASKEL_FAULT_WRITE";

}  // namespace vaskel_tool
