// Which of the object's files the decoder believes.
#include "coded_object.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fail.h"
#include "find_object.h"
#include "record_copies.h"
#include "stale_copies.h"

using vaskel_tool::CodingFiles;
using vaskel_tool::raise_failure;

std::string recorded_elsewhere(const CodedObject &object, const std::string &argument)
{
    // Where the encoder found its input: the checksum file says so; line 1
    // of the metadata file, relative to the directory that holds Coding/,
    // says so for objects of every version, and still does once the whole
    // tree has been moved.
    const std::string source = object.sums ? object.sums->source : "";
    if (vaskel_tool::same_input(source, object.meta.argument, object.files.directory(), argument)) return "";
    return !source.empty() ? vaskel_tool::normal_path(source)
                           : vaskel_tool::line_1_path(object.files.directory(), object.meta.argument);
}

int CodedObject::lost() const
{
    int n = 0;
    for (const Piece &p : pieces) n += p.state != PieceState::present;
    return n;
}

namespace {

// Pieces whose lines are lost in both copies count as lost while the
// others can rebuild them; beyond that the checksum file checks too little,
// and the pieces are checked by their parity instead, as with none.
bool too_few_lines(const CodedObject &object)
{
    int lost = 0, unchecked = 0;
    for (const Piece &p : object.pieces) {
        lost += p.state != PieceState::present;
        unchecked += p.state == PieceState::unchecked;
    }
    return unchecked > 0 && lost > object.meta.m;
}

CodedObject read_object(CodedObject object, RecordCopy copy, const std::string &argument,
                        const vaskel_tool::InterruptedRun &interrupted)
{
    const CodingFiles &files = object.files;
    const std::string meta_path = files.metadata_file(), sums_path = files.checksum_file();
    std::string sums_why = copy.sums_why;
    if (copy.sums_usable()) {
        object.pieces = survey(object.places, object.present, copy.copy, interrupted);
        // An intact checksum file whose copy is the metadata file, or
        // stands where that is lost or damaged, is believed, whatever the
        // pieces hold. Only where both are whole and disagree do the pieces
        // tell which is the object's, and with none of its pieces there to
        // tell, the metadata file is believed: its pieces may be there.
        // Its identity: the input it records is the one the metadata names,
        // or the one given.
        const std::string source = copy.sums.source.empty() ? "" : vaskel_tool::normal_path(copy.sums.source);
        const bool same_input = source.empty() || source == vaskel_tool::line_1_path(files.directory(), copy.copy.argument) ||
                                source == vaskel_tool::normal_path(argument);
        const bool copy_stands = (!copy.meta_usable() || copy.meta_text == copy.sums.metadata) && same_input;
        const Match match = copy_stands ? Match::yes : describes_pieces(copy.sums, object.pieces);
        if (match == Match::yes) {
            object.meta = copy.copy;
            object.meta_text = copy.sums.metadata;
            object.identity = copy.sums.identity;
            object.source = copy.sums.source;
            object.sums = std::move(copy.sums);
            object.sums_text = copy.sums_text;
            if (object.sums->damaged)
                std::fprintf(stderr, "%s: a line is damaged in one of its two copies; the other is used\n",
                             sums_path.c_str());
            for (size_t id = 0; id < object.pieces.size(); ++id)
                if (!object.sums->has_line(int(id)) && object.pieces[id].state == PieceState::present)
                    object.pieces[id].state = PieceState::unchecked;
            if (too_few_lines(object)) {
                for (Piece &p : object.pieces)
                    if (p.state == PieceState::unchecked) p.state = PieceState::present;
                object.sums.reset();
                object.sums_text.clear();
                object.checksum_problem = "the lines of some of its pieces are damaged in both copies";
                std::fprintf(stderr, "%s: %s; the pieces are checked by their parity\n", sums_path.c_str(),
                             object.checksum_problem.c_str());
            }
            if (!copy.meta_usable() || copy.meta_text != object.meta_text) {
                object.restore_metadata = true;
                object.metadata_problem =
                    copy.meta_usable() ? "it disagrees with the copy in " + sums_path : copy.meta_why;
                std::fprintf(stderr, "%s: %s; the copy in %s is used\n", meta_path.c_str(),
                             object.metadata_problem.c_str(), sums_path.c_str());
            }
            return object;
        }
        sums_why = match == Match::no ? "it belongs to another object: the first block of no piece matches it"
                                      : "it belongs to another object: none of its pieces is here, and " + meta_path +
                                            " describes others";
    }

    object.checksum_problem = sums_why;
    std::fprintf(stderr, "%s: %s; no piece has checksums\n", sums_path.c_str(), sums_why.c_str());
    if (copy.meta_unreadable) raise_failure("%s: %s", meta_path.c_str(), copy.meta_why.c_str());
    if (!copy.meta_found)
        raise_failure("Unable to open the metadata file %s: %s", meta_path.c_str(), std::strerror(ENOENT));
    if (copy.meta_why.rfind("it describes ", 0) == 0)
        raise_failure("%s %s", meta_path.c_str(), copy.meta_why.substr(3).c_str());
    if (!copy.meta_usable()) raise_failure("%s is damaged: %s", meta_path.c_str(), copy.meta_why.c_str());
    object.meta = copy.meta;
    object.meta_text = copy.meta_text;
    object.pieces = survey(object.places, object.present, copy.meta, interrupted);
    return object;
}

}  // namespace

CodedObject open_object(const vaskel_tool::ObjectPlaces &places, const std::string &argument,
                        const vaskel_tool::InterruptedRun &interrupted)
{
    std::vector<bool> present(places.size());
    std::vector<RecordCopy> copies(places.size());
    for (size_t d = 0; d < places.size(); ++d) {
        struct stat st;
        present[d] = stat(places[d].directory().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (present[d] && holds_object(places[d])) copies[d] = read_copy(places[d], argument, interrupted, places.size() > 1);
    }
    // The first checksum file with every line is read (a line damaged in
    // one of its copies is read from the other), else one that lost lines,
    // else the first usable metadata file, else the first directory holding
    // anything; find_object has seen one, which may have gone while we looked.
    size_t read = places.size();
    for (size_t d = 0; d < places.size() && read == places.size(); ++d)
        if (copies[d].sums_usable() && copies[d].sums.line_lost.empty()) read = d;
    for (size_t d = 0; d < places.size() && read == places.size(); ++d)
        if (copies[d].sums_usable()) read = d;
    for (size_t d = 0; d < places.size() && read == places.size(); ++d)
        if (copies[d].meta_usable()) read = d;
    for (size_t d = 0; d < places.size() && read == places.size(); ++d)
        if (present[d] && holds_object(places[d])) read = d;
    if (read == places.size()) read = 0;
    CodedObject object(places, read);
    object.present = present;
    object = read_object(std::move(object), copies[read], argument, interrupted);
    find_stale_copies(object, copies);
    return object;
}
