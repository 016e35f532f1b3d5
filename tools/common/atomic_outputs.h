// The outputs of one run, written under temporary names and committed
// together (object_output.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "coding_files.h"
#include "directory_fd.h"
#include "termination_signals.h"

namespace vaskel_tool {

// Failures throw Failure with a message naming the final file as `shown` +
// its path.
class AtomicOutputs {
public:
    // `directories`: the object's in their fixed order (the first holds the
    // commit record), then any others a repair writes in.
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
    // The commit (object_output.h). Ctrl-C or a termination signal from
    // the commit point to the end takes effect after it.
    void commit();

private:
    struct Place {
        DirectoryFd dir, work;
        std::string leaf;  // the work directory's
        std::unique_ptr<RemovedOnSignal> mark;
    };
    struct Output {
        std::string path, temporary;  // the final path; the temporary's leaf
        size_t directory;
        int fd;
        int64_t writes;  // calls of write() so far
        std::unique_ptr<RemovedOnSignal> removed;
    };
    Place &place(size_t directory);  // its work directory made, opened and marked on first use
    std::string work_path(size_t directory) const
    {
        return directories_[directory].directory() + "/" + places_[directory].leaf;
    }

    std::vector<CodingFiles> directories_;
    std::string shown_;
    std::string run_;  // this run's tag in its temporaries' names
    std::vector<Place> places_;
    std::vector<Output> outputs_;
    std::string record_temporary_;
    std::unique_ptr<RemovedOnSignal> record_removed_;
    bool committed_ = false;
};

// Whether all `size` bytes are zero: such a stretch of a new output can be
// left a hole.
bool all_zero(const char *bytes, int64_t size);

}  // namespace vaskel_tool
