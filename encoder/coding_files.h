// The Coding directory, the names of the device files and the metadata file,
// and their writing.
#pragma once

#include <cstdint>
#include <string>

struct Parameters;

// The absolute path of the working directory, of any length; "." when it
// cannot be read (the files are opened relative to it all the same).
std::string working_directory();

// mkdir "Coding" (mode 0700); an existing entry of that name is accepted.
// Any other failure: "Unable to create Coding directory.\n" and status 1.
void make_coding_directory();

// The name parts, all from argument 1 and k.
struct OutputNames {
    std::string working_directory;
    std::string base;       // last path component up to its first '.'
    std::string extension;  // from that '.' on, or empty
    int width;              // digits of k, for data and coding numbers alike

    OutputNames(std::string working_directory, const char *argument, int k);

    // "Coding/<base>_k<i><extension>", "..._m<i>...", "Coding/<base>_meta.txt"
    std::string data_file(int i) const;
    std::string coding_file(int i) const;
    std::string metadata_file() const;
    // The name as the user sees it: the working directory, then the relative one.
    std::string shown(const std::string &relative) const;
};

// Data files 1..k, coding files 1..m, then the metadata file. A file that
// cannot be created, written or closed ends the run with status 1 and a
// message naming it and the reason.
void write_coding_files(const OutputNames &names, const Parameters &p, int64_t size_per_split, int64_t data_size,
                        char *const *data_devices, char *const *coding_devices);
