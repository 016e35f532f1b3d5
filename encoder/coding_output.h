// The Coding directory and the writing of the device and metadata files.
#pragma once

#include <cstdint>
#include <string>

struct Parameters;

// The absolute path of the working directory, of any length; "." when it
// cannot be read (the files are opened relative to it all the same).
std::string working_directory();

// mkdir "Coding" (mode 0700); an existing entry of that name is accepted.
// Any other failure: "Unable to create Coding directory." and status 1.
void make_coding_directory();

// Data files 1..k, coding files 1..m, then the metadata file, named from
// argument 1 as vaskel_tool::CodingFiles names them. A file that cannot be
// created, written or closed ends the run with status 1 and a message naming
// it, below the working directory `cwd`, and the reason.
void write_coding_files(const std::string &cwd, const Parameters &p, int64_t size_per_split, int64_t data_size,
                        char *const *data_devices, char *const *coding_devices);
