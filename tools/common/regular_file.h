// Opening a file of a coded object, or the encoder's input, so that nothing
// but a regular file is ever read or written: a FIFO would block the run
// forever in open(), a device would feed it without end, and a symbolic
// link where the tools create or lock a file would let whoever made it
// choose which file they create.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vaskel_tool {

// "a pipe", "a character device", "a directory", ...: what a file of this
// mode is, for messages.
const char *file_kind(mode_t mode);

enum class Follow { yes, no };

// Opens `path` with `flags` (and `mode` when they create), without waiting
// (O_NONBLOCK, cleared again once the file is known to be regular) and, with
// Follow::no, without following a symbolic link in its last component.
// Returns the descriptor, with the file's status in `st`. On failure returns
// -1 with errno set (ENOENT for a file that is not there, ELOOP for a
// symbolic link not followed), or -2 when the file is there but is not a
// regular file (its status in `st`), having opened or created nothing that
// stays open.
int open_regular(const std::string &path, int flags, Follow follow, struct stat &st, mode_t mode = 0666);

// Why open_regular refused, for a message: "it is a pipe; only regular
// files ..." style text is left to the caller; this gives "it is a pipe" or
// strerror(errno).
std::string open_refusal(int result, const struct stat &st, int error);

// Reads the whole of a small file of an object: false when there is no such
// file. Refuses (throws Failure naming `what` and shown + path) one that is
// not a regular file, or cannot be read. A file larger than `limit` bytes
// is not read: `text` is then cut to limit + 1 bytes, which no parser of
// ours takes.
bool read_regular_file(const std::string &path, size_t limit, std::string &text, const char *what,
                       const std::string &shown = "");

// The file a symbolic link at `path` leads to, through links (at most 40);
// `path` itself when it is no link.
std::string link_target(const std::string &path);

}  // namespace vaskel_tool
