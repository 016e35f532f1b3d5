// The files of one coded object as the decoder finds them: the metadata file
// and the checksum file read, checked against each other and against the
// pieces, and every piece looked at. What is found wrong on the way is said
// on standard error; what cannot be worked around ends the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checksums.h"
#include "coding_files.h"
#include "object_output.h"

// unchecked: present, but its line of the checksum file is lost in both
// copies, so it counts as lost and is rebuilt from the others.
enum class PieceState { present, missing, wrong_size, unchecked };

struct Piece {
    std::string path;
    std::string source;  // where it is read: path, or an interrupted run's temporary
    PieceState state = PieceState::present;
    int64_t size = 0;  // as found
    size_t place = 0;  // the directory it was found in, else its home
    // Where a rebuild of it goes (`path`, or the file its symlink points to)
    // and which of the repair's directories that is in; nowhere when its
    // directory is missing.
    std::string rebuild_path;
    size_t rebuild_directory = 0;
    bool rebuildable = true;
};

// A metadata or checksum file of a directory but the one read that is not
// the one read: missing or different. A repair writes it anew.
struct StaleCopy {
    size_t place;
    std::string path, problem;
};

struct CodedObject {
    CodedObject(const vaskel_tool::ObjectPlaces &places, size_t read)
        : places(places), present(places.size(), true), files(places[read])
    {
    }

    vaskel_tool::ObjectPlaces places;  // the object's directories
    std::vector<bool> present;         // per directory: there, or missing (unmounted, removed)
    vaskel_tool::CodingFiles files;    // the directory whose metadata and checksum files are read
    size_t files_directory = 0;        // its place among the repair's directories
    vaskel_tool::Metadata meta;  // the geometry decoded with
    std::string meta_text;       // its five lines
    // The metadata file is missing, damaged or disagrees with the checksum
    // file, whose copy is used: a repair writes the copy back.
    bool restore_metadata = false;
    std::string metadata_problem;            // what is wrong with it, for --verify
    std::optional<vaskel_tool::ObjectChecksums> sums;  // only when they describe these pieces
    std::string checksum_problem;            // why there are none: missing, damaged, foreign
    std::string sums_text;                   // the checksum file's bytes, when sums are used
    std::vector<Piece> pieces;               // by device id
    std::vector<StaleCopy> stale_copies;     // in the other directories
    // False when the directory that would hold a repair's commit record is
    // missing: the file is restored, and nothing is written back.
    bool writes_back = true;

    int lost() const;  // pieces missing or of the wrong size
};

// Reads and checks everything but the pieces' contents (only their first
// blocks, which tell whether the checksum file is theirs).
// `interrupted`: what a killed run left, when it is not settled (--verify),
// through which the committed object's files are read.
// With several directories, the metadata and checksum files of the first one
// present that holds them are read, and a piece is looked for in its home
// first, then in every other directory.
CodedObject open_object(const vaskel_tool::ObjectPlaces &places, const std::string &argument,
                        const vaskel_tool::InterruptedRun &interrupted);

// Where the object was encoded from, when that is not the file `argument`
// names (another file of the same name); empty when it is.
std::string recorded_elsewhere(const CodedObject &object, const std::string &argument);

// The object's directories: those given (--coding-dir, --spread), else
// Coding/ under the working directory, where the encoder writes, or, when
// that holds no such object, the Coding/ beside the file the argument names,
// which is then said on standard error. A dotfile's object written before
// dotfiles had a base name is found under its old names. When no directory
// holds the object, fails saying where it looked and why each does not, or
// that a run holds its lock (an encode that has not yet renamed its files
// into place).
vaskel_tool::ObjectPlaces find_object(const std::string &argument, const std::vector<std::string> &directories);
