// The pieces of an object as the decoder finds them: looked for in their
// home directory, then in every other, each judged by what is at its name
// (nothing, a file of the wrong size, something that cannot be read).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "checksums.h"
#include "coding_files.h"
#include "object_output.h"

// unchecked: present, but its line of the checksum file is lost in both
// copies, so it counts as lost and is rebuilt from the others.
// unreadable: something is at its name that cannot be read as a piece (a
// FIFO, a directory, a file whose open or read fails): lost, and the decode
// goes on with the others.
enum class PieceState { present, missing, wrong_size, unchecked, unreadable };

struct Piece {
    std::string path;
    std::string source;  // where it is read: path, or an interrupted run's temporary
    PieceState state = PieceState::present;
    std::string why;     // unreadable: the reason, for messages
    int64_t size = 0;    // as found
    size_t place = 0;    // the directory it was found in, else its home
    // Where a rebuild of it goes (`path`, or the file its symlink points to)
    // and which of the repair's directories that is in; nowhere when its
    // directory is missing, or a directory holds its name.
    std::string rebuild_path;
    size_t rebuild_directory = 0;
    bool rebuildable = true;
    bool name_taken = false;  // a directory is at its name: nothing is rebuilt over it
};

// Every piece of geometry `g` among `places` (those `present`), through the
// interrupted run.
std::vector<Piece> survey(const vaskel_tool::ObjectPlaces &places, const std::vector<bool> &present,
                          const vaskel_tool::Metadata &g, const vaskel_tool::InterruptedRun &interrupted);

enum class Match { yes, no, unknown };

// Whether the first block of any piece is the one the checksums record:
// unknown when no piece of theirs is there to read (none has the size they
// give it) or the pieces are empty. A checksum file that matches no piece is
// another object's, or older than the pieces. A piece whose first block
// cannot be read is marked unreadable.
Match describes_pieces(const vaskel_tool::ObjectChecksums &sums, std::vector<Piece> &pieces);
