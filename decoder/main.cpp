// vaskelDecoder [--verify] [--coding-dir DIR] [--output FILE] filename [engine]
//
// Restores a coded object from its Coding directory (the one given, the one
// here, or the one beside the file named when only that holds it): every
// block of every piece is checked before it is used; pieces that are
// missing, of the wrong size or damaged are rebuilt and written back, and the
// original file is written beside them or where --output says, all renamed
// into place only once whole. --verify does every check and rebuild in
// memory, writes nothing, and tells what it found.
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <memory>

#include "arguments.h"
#include "cauchy.h"
#include "coded_object.h"
#include "decode_run.h"
#include "decoded_output.h"
#include "fail.h"
#include "object_output.h"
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

// Prints what --verify found; returns the exit status: 0 intact, 2
// repairable, 1 beyond repair.
int report_verify(const CodedObject &object, const vaskel_tool::InterruptedRun &interrupted, const DecodeResult &result)
{
    // No checksum file is an object written before them, not damage. An
    // interrupted commit is finished by the next run, as a repair would be.
    bool damaged = object.restore_metadata || (!object.sums && object.checksum_problem != "it is missing") ||
                   (object.sums && object.sums->damaged) ||
                   interrupted.committed();
    if (interrupted.found()) std::printf("Interrupted: %s\n", interrupted.description().c_str());
    for (size_t id = 0; id < object.pieces.size(); ++id) {
        const Piece &piece = object.pieces[id];
        std::string finding = piece_finding(object, piece, result.pieces[id]);
        damaged = damaged || !finding.empty();
        if (finding.empty())
            finding = result.parity_unchecked && !object.sums ? "unchecked: no checksums, and no parity left" : "intact";
        std::printf("%s: %s\n", piece.path.c_str(), finding.c_str());
    }
    std::printf("%s: %s\n", object.files.metadata_file().c_str(),
                object.restore_metadata ? object.metadata_problem.c_str() : "intact");
    std::printf("%s: %s\n", object.files.checksum_file().c_str(),
                object.sums && object.sums->damaged ? "a line is damaged in one of its two copies; the other is used"
                : object.sums                       ? "intact"
                : result.parity_unchecked ? (object.checksum_problem + "; nothing is left to check the pieces with").c_str()
                                          : (object.checksum_problem + "; the pieces are checked by their parity").c_str());
    const char *verdict = !result.repairable ? "beyond repair"
                          : result.parity_unchecked ? (damaged ? "unchecked: repairable, but nothing can check it"
                                                               : "unchecked: nothing is left to check the pieces with")
                          : damaged ? "repairable"
                                    : "intact";
    std::printf("Object %s: %s%s%s\n", object.meta.argument.c_str(), verdict, result.repairable ? "" : ": ",
                result.beyond_repair.c_str());
    return !result.repairable ? 1 : damaged ? 2 : 0;
}

int run(int argc, char **argv)
{
    const DecoderArguments arguments = parse_arguments(argc, argv);
    Stopwatch total;
    total.start();

    const vaskel_tool::CodingFiles files = find_object(arguments.filename, arguments.coding_dir);
    // Refused, when it cannot be written, before anything is read.
    std::unique_ptr<DecodedOutput> decoded;
    if (!arguments.verify)
        decoded = std::make_unique<DecodedOutput>(arguments.output.empty() ? files.decoded_file() : arguments.output,
                                                  files.directory());
    // With the file on standard output, the report goes with the messages.
    FILE *report = decoded && decoded->to_standard_output() ? stderr : stdout;

    // One run at a time on an object, from reading its first file to
    // renaming its last.
    const vaskel_tool::ObjectLock lock(files, "");
    // A killed run's leftovers are settled first, but --verify writes
    // nothing: it reads the committed object where it lies.
    vaskel_tool::InterruptedRun interrupted({files}, "");
    if (!arguments.verify) interrupted.settle();

    const CodedObject object = open_object(files, arguments.filename, interrupted);
    const std::string elsewhere = recorded_elsewhere(object, arguments.filename);
    if (!elsewhere.empty() && !arguments.any_path)
        vaskel_tool::fail("%s holds the object encoded from %s, not from %s. Nothing was written. Give that path, or "
                          "--any-path to decode it all the same.",
                          object.files.metadata_file().c_str(), elsewhere.c_str(), arguments.filename.c_str());
    if (!elsewhere.empty())
        std::fprintf(stderr, "vaskelDecoder: %s holds the object encoded from %s; decoding it as --any-path asks\n",
                     object.files.metadata_file().c_str(), elsewhere.c_str());
    const vaskel_tool::Metadata &g = object.meta;
    for (const Piece &piece : object.pieces) {
        if (piece.state == PieceState::missing) std::fprintf(stderr, "Lost %s: missing\n", piece.path.c_str());
        if (piece.state == PieceState::wrong_size)
            std::fprintf(stderr, "Lost %s: %" PRId64 " bytes instead of %" PRId64 "\n", piece.path.c_str(), piece.size,
                         g.size_per_split);
    }
    if (!arguments.verify && object.lost() > g.m)
        vaskel_tool::fail("%d pieces are lost; with m %d at most %d can be rebuilt. Nothing was written.",
                          object.lost(), g.m, g.m);

    const int64_t data_mib = g.data_size / (1024 * 1024);
    if (!arguments.verify) std::fprintf(report, "Data Size : %" PRId64 " MB\n", data_mib);

    const std::unique_ptr<vaskel_tool::CodingEngine> engine =
        vaskel_tool::make_coding_engine(arguments.engine, vaskel::Direction::decode, {g.k, g.m, g.w, g.packetsize},
                                        g.size_per_split, vaskel_tool::cauchy_bitmatrix(g.k, g.m, g.w), object.lost());
    std::fprintf(stderr, "vaskelDecoder: decoding on %s, %s engine\n", vaskel_device_name(), engine->name());
    if (arguments.verify) return report_verify(object, interrupted, decode_object(object, *engine, nullptr));

    vaskel_tool::AtomicOutputs outputs(object.files, "");
    const DecodeResult result = decode_object(object, *engine, &outputs, decoded.get());
    outputs.commit();
    decoded->commit();
    for (size_t id = 0; id < object.pieces.size(); ++id)
        if (object.pieces[id].state == PieceState::present && result.pieces[id].rewritten)
            std::fprintf(stderr, "Repaired %s: %s\n", object.pieces[id].path.c_str(),
                         piece_finding(object, object.pieces[id], result.pieces[id]).c_str());
    if (object.restore_metadata)
        std::fprintf(stderr, "Restored %s from %s\n", object.files.metadata_file().c_str(),
                     object.files.checksum_file().c_str());
    if (result.parity_unchecked)
        std::fprintf(stderr, "unchecked: %s has no checksums and no parity is left to check the pieces with; %s holds "
                             "the bytes the pieces give, and no rebuilt piece was written back\n",
                     object.files.directory().c_str(), decoded->shown().c_str());
    if (result.checksums_restored)
        std::fprintf(stderr, "Wrote %s anew: one copy of a line was damaged\n", object.files.checksum_file().c_str());
    if (result.checksums_rebuilt)
        std::fprintf(stderr, "Wrote %s anew: the pieces pass their parity\n", object.files.checksum_file().c_str());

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
