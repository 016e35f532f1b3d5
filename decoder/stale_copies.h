// The metadata and checksum files of an object's other directories,
// against those believed: a copy that is missing, damaged or stale is
// written anew by a repair; one that is another file's object, or an
// intact copy that disagrees, refuses the run.
#pragma once

#include <vector>

#include "coded_object.h"
#include "record_copies.h"

// `copies`: every directory's files, as read_copy gave them (none for a
// directory missing or holding nothing).
void find_stale_copies(CodedObject &object, const std::vector<RecordCopy> &copies);
