// The Coding directory and what the run writes into it.
#pragma once

#include <cstdint>
#include <string>

#include "coding_files.h"

struct Parameters;

using vaskel_tool::working_directory;

// mkdir `directory` (mode 0700, its parent must exist); an existing
// directory is accepted. Any other failure, or an entry of that name that is
// not a directory: "Unable to create Coding directory.", a line with the
// directory and the reason, and status 1.
void make_coding_directory(const std::string &directory);

// Refuses, naming both, to replace an object that another argument 1 made:
// report.txt and report.md share the metadata file report_meta.txt.
void refuse_other_object(const vaskel_tool::CodingFiles &files, const std::string &argument,
                         const std::string &shown);

// The five lines of the metadata file.
std::string metadata_text(const Parameters &p, int64_t size_per_split, int64_t data_size);
