// One directory's metadata and checksum files as the decoder reads them:
// each parsed, checked against what the encoder can have written and
// against the argument, and judged on its own. Which directory's copy is
// believed is the object's to decide (coded_object.h).
#pragma once

#include <cstddef>
#include <string>

#include "checksums.h"
#include "coding_files.h"
#include "object_output.h"
#include "object_source.h"

struct RecordCopy {
    bool meta_found = false;
    std::string meta_text;
    vaskel_tool::Metadata meta;
    std::string meta_why = "it is missing";  // why the metadata file cannot be used; empty when it can

    std::string sums_text;
    vaskel_tool::ObjectChecksums sums;
    vaskel_tool::Metadata copy;              // the checksum file's copy of the metadata
    std::string sums_why = "it is missing";  // why the checksum file cannot be used; empty when it can

    bool meta_unreadable = false, sums_unreadable = false;  // there, but not readable

    bool meta_usable() const { return meta_why.empty(); }
    bool sums_usable() const { return sums_why.empty(); }
};

// Reads the files of `files` through the interrupted run. A file that is
// missing, damaged or another's is a reason in the copy. One that cannot be
// read at all (not a regular file, a read error) throws Failure, or, with
// `others` (a spread, whose other directories hold copies), is a reason too,
// and `unreadable` says so.
RecordCopy read_copy(const vaskel_tool::CodingFiles &files, const std::string &argument,
                     const vaskel_tool::InterruptedRun &interrupted, bool others = false);

// The most a checksum file of this geometry can hold (any, for none).
size_t checksum_limit(const vaskel_tool::Metadata *g);
