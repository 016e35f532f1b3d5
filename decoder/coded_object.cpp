#include "coded_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "checksums.h"
#include "encodable.h"
#include "fail.h"
#include "regular_file.h"
#include "object_output.h"

using vaskel_tool::CodingFiles;
using vaskel_tool::kChecksumLimit;
using vaskel_tool::kMetadataLimit;
using vaskel_tool::Metadata;
using vaskel_tool::ObjectChecksums;
using vaskel_tool::raise_failure;

namespace {


// The most a checksum file of the metadata file's geometry can hold, with
// room to spare (two copies of a few short lines and of 9 bytes per block
// of every piece), but at least 16 MiB, in case the metadata file is the
// one that is wrong; without a geometry, 1 GiB. A larger one is not read.
size_t checksum_limit(const Metadata *g)
{
    if (g == nullptr) return kChecksumLimit;
    const int64_t blocks = vaskel_tool::block_count(g->size_per_split, vaskel_tool::kChecksumBlock);
    const double bytes = 2.0 * (double(int64_t(g->k) + g->m) * (double(blocks) * 9 + 32) + 4 * double(kMetadataLimit));
    return std::clamp(bytes, double(16 << 20), double(kChecksumLimit));
}

// Why the values cannot be what the encoder wrote; empty when they can.
std::string metadata_fault(const Metadata &g)
{
    char why[512];
    auto say = [&why](const char *format, auto... values) {
        std::snprintf(why, sizeof why, format, values...);
        return std::string(why);
    };
    // The encoder's own rule, before any product of the values is formed.
    if (const auto why_not = vaskel_tool::why_not_encodable(g.k, g.m, g.w, g.packetsize, g.size_per_split))
        return say("no encode of k %d, m %d, w %d, packetsize %d can have written it: %s", g.k, g.m, g.w,
                   g.packetsize, why_not->c_str());
    if (g.size_per_split > INT64_MAX / g.k || g.data_bytes != g.k * g.size_per_split)
        return say("line 3 gives %" PRId64 " data bytes, but k * bytes per device is %" PRId64, g.data_bytes,
                   g.size_per_split > INT64_MAX / g.k ? INT64_MAX : g.k * g.size_per_split);
    if (g.data_size < 0 || g.data_size > g.data_bytes)
        return say("the data size (%" PRId64 ") must be 0 to %" PRId64, g.data_size, g.data_bytes);
    return "";
}

// Parses and checks a metadata text; the reason it cannot be used otherwise.
std::string metadata_problem(const std::string &text, const std::string &argument, Metadata &g)
{
    std::string error;
    if (!vaskel_tool::parse_metadata(text, g, error)) return error;
    error = metadata_fault(g);
    if (!error.empty()) return error;
    if (vaskel_tool::last_component(g.argument) != vaskel_tool::last_component(argument))
        return "it describes " + g.argument + ", not " + argument;
    return "";
}

// The path, absolute and without "." or "..", symbolic links resolved as
// far as it exists.
std::string normal_path(const std::filesystem::path &path)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return path.lexically_normal().string();
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
    return (error ? absolute.lexically_normal() : canonical).string();
}

// Where line 1 of a metadata text says the input was: relative to the
// directory that holds the object's directory, where the encoder ran.
std::string line_1_path(const CodingFiles &files, const std::string &line_1)
{
    const std::filesystem::path path = line_1;
    return normal_path(path.is_absolute() ? path : std::filesystem::path(files.directory()).parent_path() / path);
}

// Looks at `path` through the interrupted run; false when nothing is there.
bool look_at(Piece &p, const std::string &path, const Metadata &g, const vaskel_tool::InterruptedRun &interrupted)
{
    p.path = path;
    p.source = interrupted.source(path);
    struct stat st;
    if (stat(p.source.c_str(), &st) != 0) {
        if (errno != ENOENT) raise_failure("Unable to examine %s: %s", p.path.c_str(), std::strerror(errno));
        p.state = PieceState::missing;
        return false;
    }
    if (!S_ISREG(st.st_mode)) raise_failure("%s is not a regular file", p.path.c_str());
    p.size = st.st_size;
    p.state = st.st_size == g.size_per_split ? PieceState::present : PieceState::wrong_size;
    return true;
}

// Which directory held each position of the encoder's list (piece id at
// position id mod n), as the pieces found tell, so that a list given in
// another order still rebuilds a lost piece where it was; positions no
// piece tells of take the directories left, in the order given.
std::vector<size_t> encoder_order(const std::vector<Piece> &pieces, const std::vector<bool> &found, size_t n)
{
    std::vector<size_t> order(n, n);
    std::vector<bool> taken(n);
    for (size_t id = 0; id < pieces.size(); ++id) {
        const size_t position = id % n, d = pieces[id].place;
        if (found[id] && order[position] == n && !taken[d]) {
            order[position] = d;
            taken[d] = true;
        }
    }
    for (size_t position = 0, d = 0; position < n; ++position) {
        if (order[position] != n) continue;
        while (taken[d]) ++d;
        order[position] = d;
        taken[d] = true;
    }
    return order;
}

std::vector<Piece> survey(const CodedObject &object, const Metadata &g, const vaskel_tool::InterruptedRun &interrupted)
{
    const vaskel_tool::ObjectPlaces &places = object.places;
    std::vector<Piece> pieces(size_t(g.k + g.m));
    std::vector<bool> found(pieces.size());
    for (int id = 0; id < g.k + g.m; ++id) {
        Piece &p = pieces[size_t(id)];
        // Moved by hand to another of the directories, a piece is read there.
        for (size_t i = 0; i < places.size() && !found[size_t(id)]; ++i) {
            const size_t d = (places.home(id) + i) % places.size();
            if (object.present[d] && look_at(p, places[d].device_file(id, g.k), g, interrupted)) {
                found[size_t(id)] = true;
                p.place = d;
            }
        }
    }
    const std::vector<size_t> order = encoder_order(pieces, found, places.size());
    for (int id = 0; id < g.k + g.m; ++id) {
        Piece &p = pieces[size_t(id)];
        if (!found[size_t(id)]) {
            p.place = order[size_t(id) % places.size()];
            p.path = p.source = places[p.place].device_file(id, g.k);
            p.state = PieceState::missing;
        }
        p.rebuild_path = p.path;
        p.rebuildable = object.present[p.place];
    }
    return pieces;
}

enum class Match { yes, no, unknown };

// Whether the first block of any piece is the one the checksums record:
// unknown when no piece of theirs is there to read (none has the size they
// give it) or the pieces are empty. A checksum file that matches no piece is
// another object's, or older than the pieces.
Match describes_pieces(const ObjectChecksums &sums, const std::vector<Piece> &pieces)
{
    if (sums.blocks_per_piece() == 0) return Match::unknown;
    std::vector<char> block(size_t(sums.block_length(0)));
    Match match = Match::unknown;
    for (size_t id = 0; id < pieces.size(); ++id) {
        if (pieces[id].state != PieceState::present || !sums.has_line(int(id))) continue;
        struct stat st;
        const int fd = vaskel_tool::open_regular(pieces[id].source, O_RDONLY, vaskel_tool::Follow::yes, st);
        if (fd < 0)
            raise_failure("Unable to open %s: %s", pieces[id].path.c_str(),
                          vaskel_tool::open_refusal(fd, st, errno).c_str());
        const ssize_t got = pread(fd, block.data(), block.size(), 0);
        close(fd);
        if (got != ssize_t(block.size())) raise_failure("Unable to read %s", pieces[id].path.c_str());
        if (sums.block_intact(int(id), 0, vaskel_tool::crc32c(block.data(), int64_t(block.size())))) return Match::yes;
        match = Match::no;
    }
    return match;
}

// Whether the files name a metadata or checksum file that exists.
bool holds_object(const CodingFiles &files)
{
    struct stat st;
    return lstat(files.metadata_file().c_str(), &st) == 0 || lstat(files.checksum_file().c_str(), &st) == 0 ||
           lstat(files.commit_record().c_str(), &st) == 0;
}

// The object's files in `directory`, under the names of today or of before.
std::optional<CodingFiles> object_in(const std::string &directory, const std::string &argument)
{
    const CodingFiles files(directory, argument);
    if (holds_object(files)) return files;
    if (vaskel_tool::naming_differs(argument)) {
        const CodingFiles before(directory, argument, vaskel_tool::Naming::empty_dotfile_base);
        if (holds_object(before)) return before;
    }
    return std::nullopt;
}

// Why `directory` does not hold the object, for the message that says where
// the decoder looked.
std::string why_not_here(const std::string &directory, const CodingFiles &files)
{
    if (vaskel_tool::object_busy(files)) vaskel_tool::raise_failure("%s", vaskel_tool::busy_message(files.lock_file()).c_str());
    struct stat st;
    if (stat(directory.c_str(), &st) != 0)
        return errno == ENOENT ? "there is no such directory" : std::string("it cannot be examined: ") + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "it is not a directory";
    return "it holds no object named " + files.base() + ": neither " + files.base() + "_meta.txt nor " +
           files.base() + "_checksums.txt";
}

}  // namespace

vaskel_tool::ObjectPlaces find_object(const std::string &argument, const std::vector<std::string> &directories)
{
    if (directories.size() > 1) {
        const vaskel_tool::ObjectPlaces places(directories, argument);
        std::string looked;
        for (size_t d = 0; d < places.size(); ++d) {
            if (object_in(places[d].directory(), argument)) return places;
            looked += (d == 0 ? "" : ", ") + places[d].directory() + " (" + why_not_here(places[d].directory(), places[d]) + ")";
        }
        raise_failure("Unable to open the metadata file %s: %s\nLooked in %s.", places[0].metadata_file().c_str(),
                      std::strerror(ENOENT), looked.c_str());
    }
    const std::string here = directories.empty() ? std::string(vaskel_tool::kCodingDirectory) : directories[0];
    if (const auto found = object_in(here, argument)) return vaskel_tool::ObjectPlaces(*found);
    const CodingFiles files(here, argument);
    const std::string missing = "Unable to open the metadata file " + files.metadata_file() + ": " + std::strerror(ENOENT);
    if (!directories.empty())
        raise_failure("%s\nLooked in %s (%s).", missing.c_str(), here.c_str(), why_not_here(here, files).c_str());

    const size_t slash = argument.rfind('/');
    const std::string beside = slash == std::string::npos ? "" : argument.substr(0, slash + 1) + here;
    if (!beside.empty())
        if (const auto found = object_in(beside, argument)) {
            std::fprintf(stderr, "vaskelDecoder: reading %s, beside %s: %s/ here holds no such object\n",
                         beside.c_str(), argument.c_str(), here.c_str());
            return vaskel_tool::ObjectPlaces(*found);
        }
    std::string looked = "Looked in " + here + "/ under " + vaskel_tool::working_directory() + " (" +
                         why_not_here(here, files) + ")";
    if (!beside.empty()) looked += " and in " + beside + " (" + why_not_here(beside, CodingFiles(beside, argument)) + ")";
    raise_failure("%s\n%s. Run vaskelDecoder where vaskelEncoder ran, or name the directory with --coding-dir DIR.",
                  missing.c_str(), looked.c_str());
}

std::string recorded_elsewhere(const CodedObject &object, const std::string &argument)
{
    // Where the encoder found its input: the checksum file says so; line 1
    // of the metadata file, relative to the directory that holds Coding/,
    // says so for objects of every version, and still does once the whole
    // tree has been moved.
    std::vector<std::string> recorded;
    if (object.sums && !object.sums->source.empty()) recorded.push_back(normal_path(object.sums->source));
    recorded.push_back(line_1_path(object.files, object.meta.argument));
    const std::string given = normal_path(argument);
    for (const std::string &path : recorded)
        if (path == given) return "";
    return recorded.front();
}

int CodedObject::lost() const
{
    int n = 0;
    for (const Piece &p : pieces) n += p.state != PieceState::present;
    return n;
}

namespace {

CodedObject read_object(CodedObject object, const std::string &argument, const vaskel_tool::InterruptedRun &interrupted)
{
    const CodingFiles &files = object.files;
    const std::string meta_path = object.files.metadata_file(), sums_path = object.files.checksum_file();

    std::string meta_text;
    Metadata meta;
    const bool meta_found = vaskel_tool::read_regular_file(interrupted.source(meta_path), kMetadataLimit, meta_text, "metadata file");
    const std::string meta_why = meta_found ? metadata_problem(meta_text, argument, meta) : "it is missing";

    std::string sums_text;
    ObjectChecksums sums;
    Metadata copy;
    std::string sums_why = "it is missing";
    if (vaskel_tool::read_regular_file(interrupted.source(sums_path), checksum_limit(meta_why.empty() ? &meta : nullptr), sums_text, "checksum file")) {
        std::string error;
        if (!vaskel_tool::parse_checksums(sums_text, sums, error))
            sums_why = "it is damaged: " + error;
        else if (!(error = metadata_problem(sums.metadata, argument, copy)).empty())
            sums_why = "its copy of the metadata cannot be used: " + error;
        else
            sums_why.clear();
    }

    if (sums_why.empty()) {
        object.pieces = survey(object, copy, interrupted);
        // An intact checksum file whose copy is the metadata file, or
        // stands where that is lost or damaged, is believed, whatever the
        // pieces hold. Only where both are whole and disagree do the pieces
        // tell which is the object's, and with none of its pieces there to
        // tell, the metadata file is believed: its pieces may be there.
        // Its identity: the input it records is the one the metadata names,
        // or the one given.
        const std::string source = sums.source.empty() ? "" : normal_path(sums.source);
        const bool same_input = source.empty() || source == line_1_path(files, copy.argument) ||
                                source == normal_path(argument);
        const bool copy_stands = (!meta_why.empty() || meta_text == sums.metadata) && same_input;
        const Match match = copy_stands ? Match::yes : describes_pieces(sums, object.pieces);
        if (match == Match::yes) {
            object.meta = copy;
            object.meta_text = sums.metadata;
            object.sums = std::move(sums);
            object.sums_text = sums_text;
            if (object.sums->damaged)
                std::fprintf(stderr, "%s: a line is damaged in one of its two copies; the other is used\n",
                             sums_path.c_str());
            for (size_t id = 0; id < object.pieces.size(); ++id)
                if (!object.sums->has_line(int(id)) && object.pieces[id].state == PieceState::present)
                    object.pieces[id].state = PieceState::unchecked;
            if (!meta_why.empty() || meta_text != object.meta_text) {
                object.restore_metadata = true;
                object.metadata_problem = meta_why.empty() ? "it disagrees with the copy in " + sums_path : meta_why;
                std::fprintf(stderr, "%s: %s; the copy in %s is used\n", meta_path.c_str(),
                             object.metadata_problem.c_str(), sums_path.c_str());
            }
            return object;
        }
        sums_why = match == Match::no ? "it belongs to another object: the first block of no piece matches it"
                                      : "it belongs to another object: none of its pieces is here, and " +
                                            meta_path + " describes others";
    }

    object.checksum_problem = sums_why;
    std::fprintf(stderr, "%s: %s; no piece has checksums\n", sums_path.c_str(), sums_why.c_str());
    if (!meta_found)
        raise_failure("Unable to open the metadata file %s: %s", meta_path.c_str(), std::strerror(ENOENT));
    if (meta_why.rfind("it describes ", 0) == 0) raise_failure("%s %s", meta_path.c_str(), meta_why.substr(3).c_str());
    if (!meta_why.empty()) raise_failure("%s is damaged: %s", meta_path.c_str(), meta_why.c_str());
    object.meta = meta;
    object.meta_text = meta_text;
    object.pieces = survey(object, meta, interrupted);
    return object;
}

// The argument another directory's files name when they are another
// file's object (another argument, or the same one encoded from another
// path), else empty. A whole checksum file speaks first: its lines check
// themselves; the metadata file only where there is none.
std::string other_object(const CodedObject &object, const CodingFiles &files,
                         const vaskel_tool::InterruptedRun &interrupted)
{
    std::string text, error;
    ObjectChecksums sums;
    Metadata meta;
    if (vaskel_tool::read_regular_file(interrupted.source(files.checksum_file()), checksum_limit(&object.meta), text,
                                       "checksum file") &&
        vaskel_tool::parse_checksums(text, sums, error) && vaskel_tool::parse_metadata(sums.metadata, meta, error)) {
        const bool moved = object.sums && !object.sums->source.empty() && !sums.source.empty() &&
                           object.sums->source != sums.source;
        return meta.argument != object.meta.argument ? meta.argument : moved ? sums.source : "";
    }
    if (vaskel_tool::read_regular_file(interrupted.source(files.metadata_file()), kMetadataLimit, text, "metadata file") &&
        vaskel_tool::parse_metadata(text, meta, error) && meta.argument != object.meta.argument)
        return meta.argument;
    return "";
}

// The metadata and checksum files of the other directories, against those
// read. A directory that holds another file's object is no directory of
// this one: rewriting its files, and rebuilding pieces there, would destroy
// that object, so the run is refused.
void find_stale_copies(CodedObject &object, const vaskel_tool::InterruptedRun &interrupted)
{
    for (size_t d = 0; d < object.places.size(); ++d) {
        if (!object.present[d] || object.places[d].directory() == object.files.directory()) continue;
        const std::string other = other_object(object, object.places[d], interrupted);
        if (!other.empty())
            raise_failure("%s holds the object encoded from %s, not the one in %s: it is no directory of this object. "
                          "Nothing was written. Give the directories the encoder was given.",
                          object.places[d].directory().c_str(), other.c_str(), object.files.directory().c_str());
        // A checksum file read with a damaged line is compared as it was
        // written, which the other copies still are.
        const std::string sums_text =
            object.sums && object.sums->damaged ? vaskel_tool::format_checksums(*object.sums) : object.sums_text;
        std::vector<std::pair<std::string, const std::string *>> copies = {
            {object.places[d].metadata_file(), &object.meta_text}};
        if (object.sums) copies.emplace_back(object.places[d].checksum_file(), &sums_text);
        for (const auto &[path, text] : copies) {
            std::string found;
            const bool there = vaskel_tool::read_regular_file(interrupted.source(path), text->size() + 1, found, "copy");
            if (there && found == *text) continue;
            const std::string read = path == copies[0].first ? object.files.metadata_file() : object.files.checksum_file();
            object.stale_copies.push_back({d, path, there ? "it differs from " + read : "it is missing"});
        }
    }
}

}  // namespace

CodedObject open_object(const vaskel_tool::ObjectPlaces &places, const std::string &argument,
                        const vaskel_tool::InterruptedRun &interrupted)
{
    std::vector<bool> present(places.size());
    size_t read = places.size();
    for (size_t d = 0; d < places.size(); ++d) {
        struct stat st;
        present[d] = stat(places[d].directory().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (present[d] && read == places.size() && holds_object(places[d])) read = d;
    }
    if (read == places.size()) read = 0;  // find_object has seen one: it went while we looked
    CodedObject object(places, read);
    object.present = present;
    object = read_object(std::move(object), argument, interrupted);
    find_stale_copies(object, interrupted);
    return object;
}
