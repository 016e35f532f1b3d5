// One run at a time on an object: an flock on its lock file, by either tool.
#pragma once

#include <string>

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

// Whether another run holds the object's lock now; false when there is no
// lock file. Takes nothing and writes nothing.
bool object_busy(const CodingFiles &files);

// What a run says when another holds the lock file at `lock_path`.
std::string busy_message(const std::string &lock_path);

}  // namespace vaskel_tool
