// Where the decoder puts the restored file: a path, written under a
// temporary in the path's own directory and renamed into place once whole,
// or standard output, to which the file goes only once it is whole, every
// block of it checked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "directory_fd.h"
#include "termination_signals.h"

class DecodedOutput {
public:
    // `path`: the file, or "-" for standard output, whose bytes wait in an
    // unnamed file in `scratch_directory` (the Coding directory, which held
    // the pieces) or, where that cannot take one, in $TMPDIR. Refuses
    // (throws Failure) a path that is a directory or whose directory does
    // not exist. A symlink of yours at `path` is written through: its
    // target is replaced; one of another user's is replaced itself. What a
    // killed run left beside the file is removed.
    DecodedOutput(const std::string &path, const std::string &scratch_directory);
    // Removes what was not committed.
    ~DecodedOutput();
    DecodedOutput(const DecodedOutput &) = delete;
    DecodedOutput &operator=(const DecodedOutput &) = delete;

    bool to_standard_output() const { return path_ == "-"; }
    // The path as given, or "standard output".
    std::string shown() const;

    // `size` bytes at `offset`; zeros may be left unwritten, a hole.
    void write(const char *bytes, int64_t size, int64_t offset);
    // The file's size: what was not written reads as zeros.
    void resize(int64_t size);
    // Into place: flushed and renamed, its directory flushed; or copied to
    // standard output and flushed there.
    void commit();

private:
    [[noreturn]] void failed(const char *what, int error) const;

    std::string path_, target_, directory_, leaf_, temporary_;  // temporary_: empty while unnamed
    vaskel_tool::DirectoryFd directory_fd_;
    std::unique_ptr<vaskel_tool::RemovedOnSignal> removed_;
    int fd_ = -1;
    int64_t size_ = 0;
    bool committed_ = false;
};
