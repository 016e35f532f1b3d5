// Where the decoder finds an object: the directories given, else Coding/
// here, else the Coding/ beside the file the argument names.
#pragma once

#include <string>
#include <vector>

#include "coding_files.h"

// Whether the files name a metadata or checksum file, or a commit record,
// that exists.
bool holds_object(const vaskel_tool::CodingFiles &files);

// The object's directories: those given (--coding-dir, --spread), else
// Coding/ under the working directory, where the encoder writes, or, when
// that holds no such object, the Coding/ beside the file the argument names,
// which is then said on standard error. A dotfile's object written before
// dotfiles had a base name is found under its old names. When no directory
// holds the object, fails saying where it looked and why each does not, or
// that a run holds its lock (an encode that has not yet renamed its files
// into place).
vaskel_tool::ObjectPlaces find_object(const std::string &argument, const std::vector<std::string> &directories);
