// The commit record of a run (object_output.h): the text that names every
// rename of the run's temporaries over the object's files, whole or not at
// all by its CRC32C. A record is written whole before it is renamed into
// place, so one that does not parse was damaged since.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vaskel_tool {

struct CommitRecord {
    struct Rename {
        size_t directory;              // an index into directories
        std::string temporary, final;  // leaves: in its work directory, in the directory
    };
    // 1: directories found by their paths only; 2: also by the marks the
    // run left in their work directories.
    int version = 2;
    std::string run;  // the tag in the run's temporaries' names
    // Absolute paths as they were at the commit; the first, the directory
    // holding the record, is not written.
    std::vector<std::string> directories;
    std::vector<Rename> renames;
};

std::string format_record(const CommitRecord &record);

// Reads a record back; false, with what is wrong in `error`, for anything
// but a whole record of version 1 or 2 whose CRC32C matches and whose
// leaves are plain names. Never throws.
bool parse_record(const std::string &text, CommitRecord &record, std::string &error);

}  // namespace vaskel_tool
