// Whether the file an object was encoded from has changed since: the
// pieces then protect bytes it no longer holds, though every one of them is
// intact.
#pragma once

#include <string>

#include "coded_object.h"

// What changed, as "clip.raw modified since it was encoded (...)", or empty
// when nothing did or nothing can tell: the file is not there (the usual
// case of a restore), not a regular file, or the object has no checksum
// file to compare it with. `shown` is how the file is named.
std::string stale_source(const CodedObject &object, const std::string &path, const std::string &shown);

