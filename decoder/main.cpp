// vaskelDecoder [--verify] [--coding-dir DIR | --spread DIR,...] [--output FILE] filename [engine]
//
// Restores a coded object from its Coding directory (the one given, the one
// here, or the one beside the file named when only that holds it): every
// block of every piece is checked before it is used; pieces that are
// missing, of the wrong size or damaged are rebuilt and written back, and the
// original file is written beside them or where --output says, all renamed
// into place only once whole. --verify does every check and rebuild in
// memory, writes nothing, and tells what it found.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "arguments.h"
#include "cauchy.h"
#include "coded_object.h"
#include "find_object.h"
#include "decode_run.h"
#include "decoded_output.h"
#include "fail.h"
#include "regular_file.h"
#include "object_output.h"
#include "stale_source.h"
#include "stopwatch.h"
#include "vaskel.h"

namespace {

// "3, 7-9" for blocks 3, 7, 8 and 9.
std::string block_ranges(const std::vector<int64_t> &blocks)
{
    std::string text;
    for (size_t i = 0; i < blocks.size();) {
        size_t j = i;
        while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1) ++j;
        text += (text.empty() ? "" : ", ") + std::to_string(blocks[i]);
        if (j > i) text += "-" + std::to_string(blocks[j]);
        i = j + 1;
    }
    return text;
}

// What is wrong with a piece, or empty when nothing is.
std::string piece_finding(const CodedObject &object, const Piece &piece, const PieceFindings &found)
{
    const int64_t size = object.meta.size_per_split;
    if (piece.state == PieceState::missing) return "missing";
    if (piece.state == PieceState::unchecked) return std::string("unchecked: its line of the checksum file is damaged in both copies");
    if (piece.state == PieceState::unreadable) return "unreadable: " + piece.why;
    if (piece.state == PieceState::wrong_size)
        return "damaged: " + std::to_string(piece.size) + " bytes instead of " + std::to_string(size);
    if (found.damaged_blocks.empty()) return "";
    const int64_t block = object.sums ? object.sums->block_size : vaskel_tool::kChecksumBlock;
    const bool one = found.damaged_blocks.size() == 1;
    return std::string("damaged: block") + (one ? " " : "s ") + block_ranges(found.damaged_blocks) + " of " +
           std::to_string(vaskel_tool::block_count(size, block)) +
           (object.sums ? (one ? " fails its checksum" : " fail their checksums") : (one ? " fails" : " fail")) +
           (object.sums ? "" : " the parity");
}

// What --verify prints of a piece: its path and what was found.
void print_piece(const CodedObject &object, const DecodeResult &result, size_t id, bool &damaged)
{
    const Piece &piece = object.pieces[id];
    std::string finding = piece_finding(object, piece, result.pieces[id]);
    damaged = damaged || !finding.empty();
    if (finding.empty())
        finding = result.parity_unchecked && !object.sums ? "unchecked: no checksums, and no parity left" : "intact";
    std::printf("%s: %s\n", piece.path.c_str(), finding.c_str());
}

// The metadata and checksum files read, as --verify prints them.
void print_object_files(const CodedObject &object, const DecodeResult &result)
{
    std::printf("%s: %s\n", object.files.metadata_file().c_str(),
                object.restore_metadata ? object.metadata_problem.c_str() : "intact");
    std::printf("%s: %s\n", object.files.checksum_file().c_str(),
                object.sums && object.sums->damaged ? "a line is damaged in one of its two copies; the other is used"
                : object.sums                       ? "intact"
                : result.parity_unchecked ? (object.checksum_problem + "; nothing is left to check the pieces with").c_str()
                                          : (object.checksum_problem + "; the pieces are checked by their parity").c_str());
}

// "1 piece", "3 pieces".
std::string count(int n, const char *what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

// Prints what --verify found, directory by directory when there are
// several; returns the exit status: 0 intact, 2 repairable, 1 beyond repair.
int report_verify(const CodedObject &object, const vaskel_tool::InterruptedRun &interrupted, const DecodeResult &result,
                  const std::string &stale)
{
    // No checksum file is an object written before them, not damage. An
    // interrupted commit is finished by the next run, as a repair would be.
    bool damaged = object.restore_metadata || (!object.sums && object.checksum_problem != "it is missing") ||
                   (object.sums && object.sums->damaged) || interrupted.committed() || !object.stale_copies.empty();
    if (interrupted.found()) std::printf("Interrupted: %s\n", interrupted.description().c_str());
    const vaskel_tool::ObjectPlaces &places = object.places;
    if (places.size() == 1) {
        for (size_t id = 0; id < object.pieces.size(); ++id) print_piece(object, result, id, damaged);
        print_object_files(object, result);
    } else {
        for (size_t d = 0; d < places.size(); ++d) {
            int pieces = 0;
            for (const Piece &piece : object.pieces) pieces += piece.place == d;
            std::printf("Directory %s: %s\n", places[d].directory().c_str(),
                        object.present[d] ? ("present, " + count(pieces, "piece")).c_str()
                                          : ("missing; its " + count(pieces, "piece") + " count as lost").c_str());
            damaged = damaged || !object.present[d];
            for (size_t id = 0; id < object.pieces.size(); ++id)
                if (object.pieces[id].place == d) print_piece(object, result, id, damaged);
            if (places[d].directory() == object.files.directory()) print_object_files(object, result);
            for (const StaleCopy &copy : object.stale_copies)
                if (copy.place == d) std::printf("%s: %s\n", copy.path.c_str(), copy.problem.c_str());
            if (object.present[d] && places[d].directory() != object.files.directory())
                for (const std::string &path : {places[d].metadata_file(), places[d].checksum_file()}) {
                    bool stale = false;
                    for (const StaleCopy &copy : object.stale_copies) stale = stale || copy.path == path;
                    if (!stale && (object.sums || path == places[d].metadata_file()))
                        std::printf("%s: intact\n", path.c_str());
                }
        }
    }
    const char *verdict = !result.repairable ? "beyond repair"
                          : result.parity_unchecked ? (damaged ? "unchecked: repairable, but nothing can check it"
                                                               : "unchecked: nothing is left to check the pieces with")
                          : damaged ? "repairable"
                                    : "intact";
    if (!stale.empty()) std::printf("stale: %s\n", stale.c_str());
    std::printf("Object %s: %s%s%s\n", object.meta.argument.c_str(), verdict, result.repairable ? "" : ": ",
                result.beyond_repair.c_str());
    // Stale is the least of the findings: damage is repaired first.
    return !result.repairable ? 1 : damaged ? 2 : !stale.empty() ? 3 : 0;
}


// The directories a repair writes in: the object's, in their fixed order,
// then the directories that symlinked pieces lead to. A piece that is a
// symlink of this user's, to a disk of its own say, is rebuilt where the
// link leads and the link stays; one of another user's is replaced, as a
// run of root must not write where someone else's link points.
std::vector<vaskel_tool::CodingFiles> repair_directories(CodedObject &object)
{
    std::vector<vaskel_tool::CodingFiles> directories = object.places.in_fixed_order();
    object.files_directory = object.places.fixed_position(0);
    for (size_t d = 0; d < object.places.size(); ++d)
        if (object.places[d].directory() == object.files.directory()) object.files_directory = object.places.fixed_position(d);
    // Where each of the object's files leads. A link to another of them
    // (k2 to k3, or two pieces to one file) is replaced by a file: rebuilt
    // where it points, it would overwrite that other piece.
    std::error_code ignored;
    std::vector<std::filesystem::path> others;
    for (const Piece &piece : object.pieces)
        others.push_back(std::filesystem::weakly_canonical(vaskel_tool::link_target(piece.path), ignored));
    for (size_t d = 0; d < object.places.size(); ++d)
        for (const std::string &file : {object.places[d].metadata_file(), object.places[d].checksum_file(),
                                        object.places[d].lock_file()})
            others.push_back(std::filesystem::weakly_canonical(vaskel_tool::link_target(file), ignored));
    for (size_t i = 0; i < object.pieces.size(); ++i) {
        Piece &piece = object.pieces[i];
        piece.rebuild_directory = object.places.fixed_position(piece.place);
        struct stat st;
        if (!piece.rebuildable || lstat(piece.path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != geteuid())
            continue;
        const std::string target = vaskel_tool::link_target(piece.path);
        bool shared = false;
        for (size_t j = 0; j < others.size(); ++j)
            shared = shared || (j != i && others[j] == others[i]);
        if (shared) continue;
        piece.rebuild_path = target;
        const size_t slash = piece.rebuild_path.rfind('/');
        const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : piece.rebuild_path.substr(0, slash);
        struct stat dir;
        if (stat(directory.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
            piece.rebuildable = false;  // its disk is not there
            continue;
        }
        piece.rebuild_directory = directories.size();
        for (size_t i = 0; i < directories.size(); ++i)
            if (directories[i].directory() == directory) piece.rebuild_directory = i;
        if (piece.rebuild_directory == directories.size())
            directories.emplace_back(directory, object.meta.argument);
    }
    return directories;
}

// An --output that is one of the object's own files would put the restored
// file in place of a piece, or of what says what the pieces are.
void refuse_output_of_the_object(const CodedObject &object, const std::string &output)
{
    if (output.empty() || output == "-") return;
    std::vector<std::string> files;
    for (const Piece &piece : object.pieces) files.insert(files.end(), {piece.path, piece.rebuild_path});
    for (size_t d = 0; d < object.places.size(); ++d)
        files.insert(files.end(), {object.places[d].metadata_file(), object.places[d].checksum_file(),
                                   object.places[d].lock_file()});
    struct stat out, st;
    const bool exists = stat(output.c_str(), &out) == 0;
    std::error_code ignored;
    const std::filesystem::path target = std::filesystem::weakly_canonical(output, ignored);
    for (const std::string &file : files)
        if ((exists && stat(file.c_str(), &st) == 0 && st.st_dev == out.st_dev && st.st_ino == out.st_ino) ||
            std::filesystem::weakly_canonical(file, ignored) == target)
            vaskel_tool::raise_failure("Unable to write %s: it is %s, a file of the object itself; nothing was written",
                                       output.c_str(), file.c_str());
}

int run(int argc, char **argv)
{
    const DecoderArguments arguments = parse_arguments(argc, argv);
    Stopwatch total;
    total.start();

    const vaskel_tool::ObjectPlaces places = find_object(arguments.filename, arguments.directories);
    // Its lock would be taken twice, and the run would call itself busy.
    const std::string twice = places.one_directory_twice();
    if (!twice.empty())
        vaskel_tool::raise_failure("--spread lists %s, which are one directory; nothing was written", twice.c_str());
    // Refused, when it cannot be written, before anything is read.
    // By default the file goes beside the pieces, in the first directory there.
    size_t beside = 0;
    for (struct stat st; beside + 1 < places.size() && stat(places[beside].directory().c_str(), &st) != 0;) ++beside;
    std::unique_ptr<DecodedOutput> decoded;
    if (!arguments.verify)
        decoded = std::make_unique<DecodedOutput>(
            arguments.output.empty() ? places[beside].decoded_file() : arguments.output, places[beside].directory());
    // With the file on standard output, the report goes with the messages.
    FILE *report = decoded && decoded->to_standard_output() ? stderr : stdout;

    // One run at a time on an object, from reading its first file to
    // renaming its last; with several directories, their locks are taken in
    // one order whatever the order given.
    std::vector<std::unique_ptr<vaskel_tool::ObjectLock>> locks;
    bool record_directory_missing = false;
    for (const vaskel_tool::CodingFiles &files : places.in_fixed_order()) {
        struct stat st;
        if (stat(files.directory().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            locks.push_back(std::make_unique<vaskel_tool::ObjectLock>(files, ""));
        else if (&files == &places.in_fixed_order()[0])
            record_directory_missing = true;
    }
    // A killed run's leftovers are settled first, but --verify writes
    // nothing: it reads the committed object where it lies.
    vaskel_tool::InterruptedRun interrupted(places.in_fixed_order(), "");
    if (record_directory_missing && interrupted.found())
        vaskel_tool::raise_failure("An interrupted run left temporaries, and %s, which would hold its commit record, is "
                          "missing: whether it committed is unknown. Nothing was changed. Run again once it is back.",
                          places.in_fixed_order()[0].directory().c_str());
    if (!arguments.verify) interrupted.settle();
    // A committed run whose record must stay until a missing directory is
    // back: nothing may be committed over it.
    const bool record_kept = !arguments.verify && interrupted.unsettled();

    CodedObject object = open_object(places, arguments.filename, interrupted);
    const std::string elsewhere = recorded_elsewhere(object, arguments.filename);
    if (!elsewhere.empty() && !arguments.any_path)
        vaskel_tool::raise_failure("%s holds the object encoded from %s, not from %s. Nothing was written. Give that path, or "
                          "--any-path to decode it all the same.",
                          object.files.metadata_file().c_str(), elsewhere.c_str(), arguments.filename.c_str());
    if (!elsewhere.empty())
        std::fprintf(stderr, "vaskelDecoder: %s holds the object encoded from %s; decoding it as --any-path asks\n",
                     object.files.metadata_file().c_str(), elsewhere.c_str());
    if (decoded) refuse_output_of_the_object(object, arguments.output);
    const vaskel_tool::Metadata &g = object.meta;
    for (size_t d = 0; d < places.size(); ++d)
        if (!object.present[d])
            std::fprintf(stderr, "vaskelDecoder: %s is missing; its pieces count as lost\n", places[d].directory().c_str());
    for (const Piece &piece : object.pieces) {
        if (piece.state == PieceState::missing) std::fprintf(stderr, "Lost %s: missing\n", piece.path.c_str());
        if (piece.state == PieceState::unchecked)
            std::fprintf(stderr, "Lost %s: its line of the checksum file is damaged in both copies; it is rebuilt from "
                                 "the others\n",
                         piece.path.c_str());
        if (piece.state == PieceState::unreadable)
            std::fprintf(stderr, "Lost %s: %s\n", piece.path.c_str(), piece.why.c_str());
        if (piece.state == PieceState::wrong_size)
            std::fprintf(stderr, "Lost %s: %" PRId64 " bytes instead of %" PRId64 "\n", piece.path.c_str(), piece.size,
                         g.size_per_split);
    }
    if (!arguments.verify && object.lost() > g.m)
        vaskel_tool::raise_failure("%d pieces are lost; with m %d at most %d can be rebuilt. Nothing was written.",
                          object.lost(), g.m, g.m);

    const int64_t data_mib = g.data_size / (1024 * 1024);
    if (!arguments.verify) std::fprintf(report, "Data Size : %" PRId64 " MB\n", data_mib);

    const std::unique_ptr<vaskel_tool::CodingEngine> engine =
        vaskel_tool::make_coding_engine(arguments.engine, vaskel::Direction::decode, {g.k, g.m, g.w, g.packetsize},
                                        g.size_per_split, vaskel_tool::cauchy_bitmatrix(g.k, g.m, g.w), object.lost());
    std::fprintf(stderr, "vaskelDecoder: decoding on %s, %s engine\n", vaskel_device_name(), engine->name());
    // The file the object was encoded from, when it is still there and the
    // argument names it (not with --any-path, which names another).
    auto stale = [&] {
        return elsewhere.empty() ? stale_source(object, arguments.filename, arguments.filename) : std::string();
    };
    if (arguments.verify) {
        const DecodeResult result = decode_object(object, *engine, nullptr);
        return report_verify(object, interrupted, result, stale());
    }

    if (record_directory_missing || record_kept) {
        object.writes_back = false;
        object.restore_metadata = false;
        object.stale_copies.clear();
        for (Piece &piece : object.pieces) piece.rebuildable = false;
    }
    vaskel_tool::AtomicOutputs outputs(repair_directories(object), "");
    // A piece whose name another user's file holds where only they can
    // replace it is not rebuilt, and said so: the file is restored all the
    // same, by this run and every later one.
    std::map<std::string, std::string> held;
    for (Piece &piece : object.pieces) {
        if (!piece.rebuildable || piece.rebuild_path != piece.path) continue;
        const size_t slash = piece.path.rfind('/');
        const vaskel_tool::DirectoryFd directory(slash == std::string::npos ? "." : piece.path.substr(0, slash), true);
        const std::string why = directory.open() ? vaskel_tool::held_by_another(directory.fd(), piece.path.substr(slash + 1))
                                                 : std::string();
        if (!why.empty()) {
            piece.rebuildable = false;
            held[piece.path] = why;
        }
    }
    const DecodeResult result = decode_object(object, *engine, &outputs, decoded.get());
    // The other directories' copies: those that differ, and every checksum
    // file when the one read was written anew.
    for (size_t d = 0; d < places.size(); ++d) {
        if (!object.present[d] || places[d].directory() == object.files.directory()) continue;
        for (const std::string &path : {places[d].metadata_file(), places[d].checksum_file()}) {
            const bool sums = path == places[d].checksum_file();
            bool stale = false;
            bool kept = false;
            for (const StaleCopy &copy : object.stale_copies) {
                stale = stale || copy.path == path;
                kept = kept || (copy.path == path && !copy.rewrite);
            }
            if (kept || (!stale && !(sums && !result.checksum_text.empty()))) continue;
            const std::string &text = !sums ? object.meta_text : result.checksum_text.empty() ? object.sums_text
                                                                                             : result.checksum_text;
            const int out = outputs.create(path, places.fixed_position(d));
            outputs.write(out, text.data(), int64_t(text.size()), 0);
        }
    }
    outputs.commit();
    decoded->commit();
    std::string not_rebuilt;
    for (size_t id = 0; id < object.pieces.size(); ++id) {
        const Piece &piece = object.pieces[id];
        if (piece.state == PieceState::present && result.pieces[id].rewritten)
            std::fprintf(stderr, "Repaired %s: %s\n", piece.path.c_str(), piece_finding(object, piece, result.pieces[id]).c_str());
        if (piece.state != PieceState::present && result.pieces[id].rewritten)
            std::fprintf(stderr, "Rebuilt %s\n", piece.path.c_str());
        if (!piece.rebuildable && !piece.name_taken && !held.count(piece.path))
            not_rebuilt += (not_rebuilt.empty() ? "" : ", ") + piece.path;
        if (held.count(piece.path))
            std::fprintf(stderr, "vaskelDecoder: not rebuilt: %s: %s. The file is restored\n", piece.path.c_str(),
                         held[piece.path].c_str());
        if (piece.name_taken)
            std::fprintf(stderr, "vaskelDecoder: not rebuilt, as a directory holds its name: %s. The file is restored; "
                                 "run vaskelDecoder again once it is moved away\n",
                         piece.path.c_str());
    }
    if (object.restore_metadata)
        std::fprintf(stderr, "Restored %s from %s\n", object.files.metadata_file().c_str(),
                     object.files.checksum_file().c_str());
    for (const StaleCopy &copy : object.stale_copies) {
        if (!copy.rewrite)
            std::fprintf(stderr, "vaskelDecoder: %s is a directory; it is left as it is, not written anew\n",
                         copy.path.c_str());
        else
            std::fprintf(stderr, "Restored %s from %s\n", copy.path.c_str(),
                         copy.path == object.places[copy.place].metadata_file() ? object.files.metadata_file().c_str()
                                                                                : object.files.checksum_file().c_str());
    }
    if (result.parity_unchecked)
        std::fprintf(stderr, "unchecked: %s has no checksums and no parity is left to check the pieces with; %s holds "
                             "the bytes the pieces give, and no rebuilt piece was written back\n",
                     object.files.directory().c_str(), decoded->shown().c_str());
    if (result.checksums_restored)
        std::fprintf(stderr, "Wrote %s anew: one copy of a line was damaged\n", object.files.checksum_file().c_str());
    if (result.checksums_rebuilt)
        std::fprintf(stderr, "Wrote %s anew: the pieces pass their parity\n", object.files.checksum_file().c_str());
    if (const std::string changed = stale(); !changed.empty())
        std::fprintf(stderr, "vaskelDecoder: stale: %s; %s holds the bytes it had then\n", changed.c_str(),
                     decoded->shown().c_str());
    if (record_directory_missing)
        std::fprintf(stderr, "vaskelDecoder: %s, which would hold the repair's commit record, is missing: the file is "
                             "restored, and nothing was written back; run vaskelDecoder again once the directory is "
                             "back (mounted, or made anew and empty)\n",
                     places.in_fixed_order()[0].directory().c_str());
    else if (record_kept)
        std::fprintf(stderr, "vaskelDecoder: %s: the file is restored, and nothing was written back; run vaskelDecoder "
                             "again once the directory is back\n",
                     interrupted.unsettled_reason().c_str());
    else if (!not_rebuilt.empty())
        std::fprintf(stderr, "vaskelDecoder: not rebuilt, as their directory is missing: %s. The file is restored; run vaskelDecoder "
                             "again once the directory is back (mounted, or made anew and empty)\n",
                     not_rebuilt.c_str());

    const double ms = result.engine_ms;
    const double speed = ms > 0 ? double(g.k) * double(g.size_per_split) / 1024 / 1024 / (ms / 1000.0) : 0.0;
    std::fprintf(report, "raw_data_size:%" PRId64 " size_per_split:%" PRId64, g.data_size, g.size_per_split);
    std::fprintf(report, "Decoding Time : %.2f ms\n", ms);
    std::fprintf(report, "PacketSize : %d, Decoding Speed : %.2f MB/s\n", g.packetsize, speed);
    total.stop();
    std::fprintf(report, "De_Total (MB/sec): %0.10f\n", double(data_mib) / total.seconds());
    if (std::fflush(stdout) != 0) vaskel_tool::fail("Unable to write the report: %s", std::strerror(errno));
    return 0;
}

}  // namespace

int main(int argc, char **argv) { return vaskel_tool::run_or_fail(run, argc, argv); }
