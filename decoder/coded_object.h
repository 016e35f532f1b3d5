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
#include "piece_survey.h"

// A metadata or checksum file of a directory but the one read that is not
// the one read: missing or different. A repair writes it anew.
struct StaleCopy {
    size_t place;
    std::string path, problem;
    bool rewrite = true;  // false: a directory holds its name, and nothing is renamed over it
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
    // The identity and source its intact checksum file records, kept when
    // its lost lines leave the pieces to their parity: a checksum file
    // written anew keeps them.
    std::optional<vaskel_tool::ObjectIdentity> identity;
    std::string source;
    std::vector<Piece> pieces;               // by device id
    std::vector<StaleCopy> stale_copies;     // in the other directories
    // False when the directory that would hold a repair's commit record is
    // missing: the file is restored, and nothing is written back.
    bool writes_back = true;

    int lost() const;  // pieces missing, of the wrong size, unreadable or unchecked
};

// Reads and checks everything but the pieces' contents (only their first
// blocks, which tell whether the checksum file is theirs).
// `interrupted`: what a killed run left, when it is not settled (--verify),
// through which the committed object's files are read.
// With several directories, every directory's metadata and checksum files
// count: the first intact checksum file is believed (else the first usable
// metadata file), a copy that is missing, damaged or stale is written anew
// by a repair, and intact copies that disagree are refused. A piece is
// looked for in its home first, then in every other directory.
CodedObject open_object(const vaskel_tool::ObjectPlaces &places, const std::string &argument,
                        const vaskel_tool::InterruptedRun &interrupted);

// Where the object was encoded from, when that is not the file `argument`
// names (another file of the same name); empty when it is.
std::string recorded_elsewhere(const CodedObject &object, const std::string &argument);
