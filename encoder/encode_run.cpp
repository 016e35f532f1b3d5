#include "encode_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "arguments.h"
#include "cauchy.h"
#include "coding_engine.h"
#include "checksums.h"
#include "coding_output.h"
#include "encodable.h"
#include "fan_out.h"
#include "command_line.h"
#include "fail.h"
#include "layout.h"
#include "object_output.h"
#include "progress_line.h"
#include "read_exactly.h"
#include "regular_file.h"
#include "segment_pipeline.h"
#include "stale_pieces.h"
#include "stopwatch.h"
#include "vaskel.h"

using vaskel_tool::fail;
using vaskel_tool::raise_failure;

namespace {

struct Input {
    int fd = -1;              // file mode only
    struct stat st {};        // of the file
    int64_t data_size = 0;    // bytes to code before padding
    int64_t read_length = 0;  // bytes to read from the file
};

Input synthetic_input(const char *argument)
{
    int64_t size = 0;
    if (!vaskel_tool::whole_number(argument + 1, &size) || size <= 0)
        fail("Files starting with '-' should be sizes for randomly created input\n%s: the size must be a whole "
             "number of bytes, 1 or more",
             argument);
    Input input;
    input.data_size = size;
    return input;
}

// Only a regular file has a size to cut into devices. Opened without
// waiting, so that a FIFO with no writer is refused instead of hanging, and
// checked before the Coding directory is made.
void refuse_a_line_feed(const char *filename)
{
    // Line 1 of the metadata file is the argument: one with a line feed
    // would be coded in full and then fail as a damaged record.
    if (std::strchr(filename, '\n') != nullptr)
        fail("Unable to encode %s: its name holds a line feed, which the metadata file cannot record; nothing was "
             "written. Give the file another name (a link will do).",
             filename);
}

Input file_input(const char *filename, const std::vector<std::string> &directories)
{
    refuse_a_line_feed(filename);
    Input input;
    input.fd = vaskel_tool::open_regular(filename, O_RDONLY, vaskel_tool::Follow::yes, input.st);
    if (input.fd == -1)
        fail("Unable to open file.\n%s: %s", filename, std::strerror(errno));
    if (input.fd == -2 && S_ISDIR(input.st.st_mode)) fail("Unable to read %s: %s", filename, std::strerror(EISDIR));
    if (input.fd == -2)
        fail("Unable to read %s: it is %s; only regular files can be encoded", filename,
             vaskel_tool::file_kind(input.st.st_mode));
    for (const std::string &directory : directories) make_coding_directory(directory);
    input.data_size = input.read_length = input.st.st_size;
    return input;
}

// `size` bytes to `fd`, all of them; false with errno set when they cannot be.
bool write_all(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        const ssize_t put = write(fd, bytes, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        size -= size_t(put);
    }
    return true;
}

// What refuses standard input before a byte of it is read: a name the
// metadata file cannot hold, a terminal, a descriptor that is not open.
void prepare_standard_input(const char *name, const std::vector<std::string> &directories)
{
    refuse_a_line_feed(name);
    struct stat st;
    if (fstat(0, &st) != 0) fail("Unable to read standard input: %s", std::strerror(errno));
    if (isatty(0))
        fail("Unable to encode standard input: it is a terminal; pipe the bytes in (tar c dir | vaskelEncoder - k m "
             "--name NAME)");
    for (const std::string &directory : directories) make_coding_directory(directory);
}

// Standard input as a file that the k slices can be read from at once: a
// regular file read from its start is used as it is; anything else (a pipe,
// a socket) is copied into a file with no name in the first directory,
// which a kill cannot leave behind, and which needs as much room as the
// input there until the run ends. The pieces are cut from the input's size,
// which only its end tells.
Input standard_input(const std::string &spool)
{
    Input input;
    if (fstat(0, &input.st) != 0) fail("Unable to read standard input: %s", std::strerror(errno));
    if (S_ISREG(input.st.st_mode) && lseek(0, 0, SEEK_CUR) == 0) {
        input.fd = 0;
        input.data_size = input.read_length = input.st.st_size;
        return input;
    }
    int fd = open(spool.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a name, removed at once.
        std::string path = spool + "/.vaskel-spool-XXXXXX";
        fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0) unlink(path.c_str());
    }
    if (fd < 0) fail("Unable to spool standard input into %s: %s", spool.c_str(), std::strerror(errno));
    std::vector<char> buffer(size_t(1) << 20);
    for (;;) {
        const ssize_t got = read(0, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail("Unable to read standard input: %s; nothing was written", std::strerror(errno));
        if (got == 0) break;
        if (!write_all(fd, buffer.data(), size_t(got)))
            fail("Unable to spool standard input into %s: %s; nothing was written", spool.c_str(),
                 std::strerror(errno));
    }
    if (fstat(fd, &input.st) != 0) fail("Unable to spool standard input into %s: %s", spool.c_str(), std::strerror(errno));
    input.fd = fd;
    input.data_size = input.read_length = input.st.st_size;
    return input;
}

// The input ended before its size, or a read of it failed: the coded object
// must hold the user's data, not zeros in its place.
using ShortRead = vaskel_tool::ReadFailure;

// All `size` bytes at `offset`; where the file ends early, the offset it
// ended at is returned (INT64_MAX when it did not).
int64_t read_slice(int fd, const char *filename, char *bytes, int64_t size, int64_t offset)
{
    const int64_t got = vaskel_tool::read_exactly(fd, filename, bytes, size, offset);
    return got < size ? offset + got : INT64_MAX;
}

// The input's absolute path, as the checksum file records it, so that a
// decode can tell it from another file of the same name.
std::string input_path(const char *filename)
{
    std::vector<char> path(PATH_MAX + 1);
    if (realpath(filename, path.data()) != nullptr) return path.data();
    return filename[0] == '/' ? filename : working_directory() + "/" + filename;
}

std::vector<int> bitmatrix_for(const Parameters &p)
{
    try {
        return vaskel_tool::cauchy_bitmatrix(p.k, p.m, p.w);
    } catch (const std::bad_alloc &) {
        fail("Unable to allocate the bitmatrix");
    }
}

// The outputs of a file-mode run, all committed at once: the pieces, each
// in its home, then the metadata files and the checksum files, one of each
// in every directory.
struct Outputs {
    vaskel_tool::AtomicOutputs files;
    std::vector<int> pieces;  // device id to output
    std::vector<int> metadata, checksums;

    Outputs(const vaskel_tool::ObjectPlaces &places, const std::string &shown, int k, int m)
        : files(places.in_fixed_order(), shown)
    {
        for (int id = 0; id < k + m; ++id)
            pieces.push_back(files.create(places.piece_file(id, k), places.fixed_position(places.home(id))));
        for (size_t d = 0; d < places.size(); ++d)
            metadata.push_back(files.create(places[d].metadata_file(), places.fixed_position(d)));
        for (size_t d = 0; d < places.size(); ++d)
            checksums.push_back(files.create(places[d].checksum_file(), places.fixed_position(d)));
    }
};

// A relative directory is shown from the working directory in messages;
// with an absolute one among them, every path is shown as given.
std::string shown_prefix(const std::vector<std::string> &directories)
{
    for (const std::string &directory : directories)
        if (directory[0] == '/') return "";
    return working_directory() + "/";
}

// After the commit: the pieces an earlier k or m left, in every directory.
void remove_earlier_pieces(const vaskel_tool::ObjectPlaces &places,
                           const std::vector<vaskel_tool::EarlierObject> &earlier, const std::string &argument, int k, int m,
                           const std::string &shown)
{
    for (size_t d = 0; d < places.size(); ++d) {
        std::set<std::string> keep;
        for (int id = 0; id < k + m; ++id)
            if (places.home(id) == d) keep.insert(places.piece_file(id, k));
        const std::vector<std::string> removed = vaskel_tool::remove_stale_pieces(earlier[d], keep);
        std::string names;
        for (const std::string &path : removed) names += (names.empty() ? "" : ", ") + shown + path;
        if (!removed.empty())
            std::fprintf(stderr, "vaskelEncoder: removed what an earlier encode of %s left: %s\n", argument.c_str(),
                         names.c_str());
        // Flushed before exit 0, so that a power cut cannot bring them back.
        const vaskel_tool::DirectoryFd directory(places[d].directory(), true);
        if (!removed.empty() && directory.open()) vaskel_tool::flush_directory(directory.fd(), shown, places[d].directory());
    }
}

}  // namespace

int encode_run(const Parameters &p)
{
    const bool synthetic = p.source == Source::synthetic;
    const bool piped = p.source == Source::standard_input;
    const std::string shown = synthetic ? std::string() : shown_prefix(p.directories);
    const vaskel_tool::ObjectPlaces places(p.directories, p.filename);
    std::vector<std::unique_ptr<vaskel_tool::ObjectLock>> locks;
    std::vector<vaskel_tool::EarlierObject> earlier;  // what the commit replaces
    // The object's directories checked, locked, settled and their object
    // found to be this one's.
    auto take_the_object = [&] {
        if (places.size() > 1) {
            const std::string twice = places.one_directory_twice();
            if (!twice.empty()) fail("--spread lists %s, which are one directory; nothing was written", twice.c_str());
            // A mount point whose disk is not mounted is a directory of the
            // disk below it, where the pieces would share a fate.
            for (const std::string &pair : places.sharing_a_file_system())
                std::fprintf(stderr, "vaskelEncoder: %s are on one file system: a disk that fails takes the pieces of "
                                     "both\n",
                             pair.c_str());
        }
        // In one order whatever the order given, so that of two runs on the
        // same directories one gets them all.
        for (const vaskel_tool::CodingFiles &files : places.in_fixed_order())
            locks.push_back(std::make_unique<vaskel_tool::ObjectLock>(files, shown));
        // What a killed run left is finished or undone first, so that the
        // object checked and replaced is the committed one.
        vaskel_tool::InterruptedRun interrupted(places.in_fixed_order(), shown);
        interrupted.settle();
        if (interrupted.unsettled())
            raise_failure("Unable to encode %s: %s. Nothing was written. Run again once it is back.", p.filename,
                          interrupted.unsettled_reason().c_str());
        for (size_t d = 0; d < places.size(); ++d) {
            refuse_other_object(places[d], p.filename, shown);
            earlier.emplace_back(places[d], p.filename);
        }
    };
    Input input;
    if (synthetic) {
        input = synthetic_input(p.filename);
    } else if (piped) {
        // A pipe is read once: whatever would refuse the run is asked
        // before it is.
        if (p.size_per_split >= 0)
            if (const auto why = vaskel_tool::why_not_encodable(p.k, p.m, p.w, p.packetsize, p.size_per_split))
                fail("Unable to encode: %s", why->c_str());
        prepare_standard_input(p.filename, p.directories);
        take_the_object();
        input = standard_input(p.directories[0]);
    } else {
        input = file_input(p.filename, p.directories);
    }
    if (p.size_per_split >= 0) {
        if (const auto why = vaskel_tool::why_not_encodable(p.k, p.m, p.w, p.packetsize, p.size_per_split))
            fail("Unable to encode: %s", why->c_str());
        input.data_size = p.k * p.size_per_split;
        input.read_length = std::min(input.read_length, input.data_size);
    }
    const int64_t size_per_split = device_bytes(p, input.data_size);
    if (p.size_per_split >= 0)
        std::printf("k : %d, m : %d, w : %d, packetsize : %d size per split: %" PRId64 "\n", p.k, p.m, p.w,
                    p.packetsize, p.size_per_split);
    const int64_t data_mib = input.data_size / 1048576;

    if (!synthetic) {
        if (!piped) take_the_object();
        if (input.read_length < input.st.st_size)
            std::fprintf(stderr,
                         "vaskelEncoder: size_per_split %" PRId64 " keeps %" PRId64 " of the %" PRId64
                         " bytes of %s; the last %" PRId64 " bytes are left out of the coded object\n",
                         p.size_per_split, input.read_length, int64_t(input.st.st_size), p.filename,
                         int64_t(input.st.st_size) - input.read_length);
    }

    if (vaskel_cuda_set_device(0) != 0) fail("Unable to select GPU device 0");
    Stopwatch total;
    total.start();

    // VASKEL_ENCODER_ENGINE names an engine for the tests: gm runs the GPU's
    // path, staging and whole-chunk segments included, on the CPU device too.
    const char *named = std::getenv("VASKEL_ENCODER_ENGINE");
    const std::string engine_name = named != nullptr ? named : "";
    if (!engine_name.empty() && !vaskel_tool::is_engine_name(engine_name))
        fail("VASKEL_ENCODER_ENGINE=%s: the engine is %s", named, vaskel_tool::engine_choices().c_str());
    std::unique_ptr<vaskel_tool::CodingEngine> encoder =
        vaskel_tool::make_coding_engine(engine_name, vaskel::Direction::encode, {p.k, p.m, p.w, p.packetsize},
                                        size_per_split, bitmatrix_for(p), 0);
    std::fprintf(stderr, "vaskelEncoder: coding on %s, %s engine\n", vaskel_device_name(), encoder->name());
    const vaskel_tool::SegmentLayout layout = vaskel_tool::lay_out_segments(
        size_per_split, encoder->unit(), int64_t(vaskel_tool::kSegmentSlots) * (p.k + p.m) + encoder->own_buffers(),
        vaskel_tool::kSegmentBudget, encoder->max_call());
    const vaskel_tool::SegmentBuffers buffers(vaskel_tool::kSegmentSlots, p.k + p.m, layout.segment_bytes,
                                              encoder->page_locked());

    std::printf("Data Size : %" PRId64 " MB\n", data_mib);
    std::printf("raw_data_size:%" PRId64 " size_per_split:%" PRId64, input.data_size, size_per_split);

    const std::string metadata = metadata_text(p, size_per_split, input.data_size);
    std::unique_ptr<Outputs> outputs;
    std::unique_ptr<vaskel_tool::ChecksumWriter> checksums;
    if (!synthetic) {
        outputs = std::make_unique<Outputs>(places, shown, p.k, p.m);
        checksums = std::make_unique<vaskel_tool::ChecksumWriter>(vaskel_tool::new_identity(input.st), metadata,
                                                                  vaskel_tool::kChecksumBlock, input_path(p.filename));
    } else {
        // Nothing is read into the data buffers: zeros once are zeros throughout.
        for (int s = 0; s < buffers.slots(); ++s)
            for (int i = 0; i < p.k; ++i) std::memset(buffers.slot(s)[i], 0, size_t(layout.segment_bytes));
    }

    // Device i's slice of a segment starts at i * size_per_split plus the
    // segment's offset; past the bytes to read it is zeros. The k slices are
    // read, and the k + m pieces written, on a few threads at once.
    vaskel_tool::FanOut readers(vaskel_tool::io_threads()), writers(vaskel_tool::io_threads());
    auto read = [&](const vaskel_tool::Segment &g) {
        if (synthetic) return;
        // The slices are read at once, so the file's end is the lowest
        // offset at which one of them ran dry.
        std::vector<int64_t> ends(size_t(p.k));
        readers.run(p.k, [&](int i) {
            const int64_t start = i * size_per_split + g.offset;
            const int64_t bytes = std::clamp<int64_t>(input.read_length - start, 0, g.length);
            ends[size_t(i)] = read_slice(input.fd, p.filename, g.devices[i], bytes, start);
            std::memset(g.devices[i] + bytes, 0, size_t(g.length - bytes));
        });
        int64_t end = *std::min_element(ends.begin(), ends.end());
        // A file that ends before its size is a pseudo-file (/proc, /sys),
        // whose concurrent reads of one open file can disturb each other:
        // its slices are read again one after another to find where it ends.
        if (end != INT64_MAX) {
            end = INT64_MAX;
            for (int i = 0; end == INT64_MAX && i < p.k; ++i) {
                const int64_t start = i * size_per_split + g.offset;
                const int64_t bytes = std::clamp<int64_t>(input.read_length - start, 0, g.length);
                end = read_slice(input.fd, p.filename, g.devices[i], bytes, start);
            }
        }
        if (end != INT64_MAX)
            throw ShortRead("Unable to read " + std::string(p.filename) + ": " + std::to_string(end) + " of " +
                            std::to_string(input.read_length) + " bytes could be read");
    };
    vaskel_tool::EngineTime engine_time{0};
    auto code = [&](const vaskel_tool::Segment &g) {
        engine_time += encoder->encode(g.devices, g.devices + p.k, g.length);
    };
    vaskel_tool::ProgressLine progress(p.k * size_per_split);
    auto write = [&](const vaskel_tool::Segment &g) {
        if (!synthetic)
            writers.run(p.k + p.m, [&](int id) {
                // Zeros of a sparse input stay holes in the pieces too.
                if (!vaskel_tool::all_zero(g.devices[id], g.length))
                    outputs->files.write(outputs->pieces[size_t(id)], g.devices[id], g.length, g.offset);
                checksums->add(id, g.offset, g.devices[id], g.length);
            });
        progress.advance(p.k * g.length);
    };
    try {
        vaskel_tool::run_segments(layout, buffers, read, code, write);
    } catch (const ShortRead &) {
        std::printf("didn't read enough:%" PRId64 "\n", input.read_length);
        throw;
    }
    progress.finish();
    // A file written while it was read would give pieces of bytes it never
    // held at once; its checksum file would record the size and time it had.
    struct stat after {};
    if (!synthetic && (fstat(input.fd, &after) != 0 || after.st_size != input.st.st_size ||
                       after.st_mtim.tv_sec != input.st.st_mtim.tv_sec ||
                       after.st_mtim.tv_nsec != input.st.st_mtim.tv_nsec))
        raise_failure("Unable to encode %s: it changed while it was read; nothing was written. Encode it again once "
                      "nothing writes it.",
                      p.filename);

    const float ms = static_cast<float>(std::chrono::duration<double, std::milli>(engine_time).count());
    std::printf("Encoding Time : %.2f ms\n", ms);
    // No segment, no engine call: an empty input codes at no speed, not NaN.
    std::printf("PacketSize : %d, Encoding Speed : %.2f MB/s\n", p.packetsize,
                ms > 0 ? double(p.k * size_per_split) / 1024 / 1024 / (ms / 1000.0f) : 0.0);

    if (!synthetic) {
        for (int piece : outputs->pieces) outputs->files.resize(piece, size_per_split);
        for (int out : outputs->metadata) outputs->files.write(out, metadata.data(), int64_t(metadata.size()), 0);
        const std::string sums = checksums->text();
        for (int out : outputs->checksums) outputs->files.write(out, sums.data(), int64_t(sums.size()), 0);
        outputs->files.commit();
        close(input.fd);
        remove_earlier_pieces(places, earlier, p.filename, p.k, p.m, shown);
    }
    encoder.reset();
    total.stop();
    std::printf("En_Total (MB/sec): %0.10f\n", double(data_mib) / total.seconds());

    if (vaskel_cuda_device_reset() != 0) fail("Unable to reset GPU device 0");
    if (std::fflush(stdout) != 0) fail("Unable to write the report: %s", std::strerror(errno));
    return 0;
}
