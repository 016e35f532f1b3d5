// vaskelDecoder: restores a coded object from its Coding directory. Pieces
// that are missing or of the wrong size are rebuilt with one of the library's
// decoders and written back, and the original file is written beside them.
// Every output goes to a temporary name first and is renamed once whole, so a
// failed run leaves no half-written file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cauchy.h"
#include "coding_files.h"
#include "engine_limits.h"
#include "fail.h"
#include "vaskel.h"

namespace {

using vaskel_tool::CodingFiles;
using vaskel_tool::fail;
using vaskel_tool::kCodingDirectory;
using vaskel_tool::Metadata;

// Tested after each chunk is appended, so reading stops at most one 4096-byte buffer past the
// limit.
constexpr size_t kMetadataLimit = 1 << 16;  // a metadata file is five short lines

// Temporaries not yet renamed; a failure removes them.
std::vector<std::string> temporaries;

// Registered as the failure hook, which takes no arguments, so the list it walks has to live at
// file scope. Errors from unlink are ignored because the run is already failing.
void remove_temporaries()
{
    for (const std::string &path : temporaries) unlink(path.c_str());
}

[[noreturn]] void usage(const char *message) { vaskel_tool::usage("vaskelDecoder filename [engine]", message); }

using Decoder = int (*)(int, int, int, int *, int, int *, char **, char **, int, int);

// Pairs an engine with its decode function; the shared signature lets the rest of the run ignore
// which one was chosen.
struct Engine {
    vaskel::Engine engine;
    Decoder decode;
};

// The first entry is the default when the command line names no engine.
const Engine kEngines[] = {
    {vaskel::Engine::gm, vaskel_cuda_gm_bitmatrix_decode},
    {vaskel::Engine::sm, vaskel_cuda_sm_bitmatrix_decode},
    {vaskel::Engine::sssm, vaskel_cuda_sssm_bitmatrix_decode},
};

vaskel::CallGeometry call_geometry(const Metadata &g) { return {g.k, g.m, g.w, g.packetsize, g.size_per_split}; }

// The memory this process may take: the machine's, or less where a limit
// on its address space says so.
int64_t available_memory()
{
    // Widened before multiplying, so the byte count is formed in 64 bits.
    int64_t bytes = int64_t(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
    struct rlimit limit;
    // Infinity is ruled out first: on Linux it would turn into -1 as a signed value and pass for
    // the smaller amount. If the limit cannot be read, the machine's figure stands.
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && int64_t(limit.rlim_cur) < bytes)
        bytes = int64_t(limit.rlim_cur);
    return bytes;
}

std::string read_metadata(const std::string &path)
{
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) fail("Unable to open the metadata file %s: %s", path.c_str(), std::strerror(errno));
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
        if (text.size() > kMetadataLimit) fail("%s is damaged: it is far longer than five lines", path.c_str());
    }
    // Taken before fclose, after which the stream can no longer be asked. The read loop ends the
    // same way on an error as at the end of the file.
    const bool failed = std::ferror(file);
    std::fclose(file);
    if (failed) fail("Unable to read %s", path.c_str());
    return text;
}

// The values must describe what the encoder can have written.
void check_metadata(const std::string &path, const Metadata &g)
{
    const char *p = path.c_str();
    if (g.k <= 0 || g.m <= 0) fail("%s is damaged: k (%d) and m (%d) must be positive", p, g.k, g.m);
    if (g.w < 1 || g.w > 32) fail("%s is damaged: w (%d) must be 1 to 32", p, g.w);
    if (g.packetsize <= 0 || g.packetsize % 8 != 0)
        fail("%s is damaged: packetsize (%d) must be a positive multiple of 8", p, g.packetsize);
    // Both factors are known to be positive here, so the remainder below never divides by zero.
    // With w 8 and packetsize 256 a stripe is 2048 bytes: 6144 bytes per device pass, 5000 do not.
    const int64_t stripe = int64_t(g.w) * g.packetsize;
    if (g.size_per_split < 0 || g.size_per_split % stripe != 0)
        fail("%s is damaged: the bytes per device (%" PRId64 ") must be a multiple of w * packetsize (%" PRId64 ")",
             p, g.size_per_split, stripe);
    // The encoder's own rules, before any product of the values is formed.
    if (const auto refusal = vaskel::can_encode(vaskel::Engine::gm, call_geometry(g)))
        fail("%s is damaged: no encode of k %d, m %d, w %d, packetsize %d and %" PRId64
             " bytes per device can have written it: %s",
             p, g.k, g.m, g.w, g.packetsize, g.size_per_split, refusal->reason.c_str());
    if (!vaskel_tool::cauchy_fits(g.k, g.m, g.w))
        fail("%s is damaged: k + m (%d) devices do not fit in GF(2^%d)", p, g.k + g.m, g.w);
    if (g.data_bytes != g.k * g.size_per_split)
        fail("%s is damaged: line 3 gives %" PRId64 " data bytes, but k * bytes per device is %" PRId64, p,
             g.data_bytes, g.k * g.size_per_split);
    // The gap between the two sizes is padding. The upper bound also keeps the loop that writes
    // the original from running past the k data pieces.
    if (g.data_size < 0 || g.data_size > g.data_bytes)
        fail("%s is damaged: the data size (%" PRId64 ") must be 0 to %" PRId64, p, g.data_size, g.data_bytes);
}

// Reads exactly `size` bytes of a piece that was seen with that size.
void read_piece(const std::string &path, char *buffer, int64_t size)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("Unable to open %s: %s", path.c_str(), std::strerror(errno));
    struct stat st;
    // Checked on the open descriptor, so the size belongs to the very file being read even if the
    // path was replaced since the first look.
    if (fstat(fd, &st) != 0 || st.st_size != size)
        fail("%s changed while it was being read; run again", path.c_str());
    int64_t done = 0;
    // One read may return less than was asked for, so it continues from where it stopped. A return
    // of 0 before the full size has to fail, or the loop would never end.
    while (done < size) {
        const ssize_t got = read(fd, buffer + done, size_t(size - done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail("Unable to read %s: %s", path.c_str(), std::strerror(errno));
        if (got == 0) fail("Unable to read %s: it ended after %" PRId64 " of %" PRId64 " bytes", path.c_str(), done, size);
        done += got;
    }
    if (close(fd) != 0) fail("Unable to read %s: %s", path.c_str(), std::strerror(errno));
}

// Only points at the bytes; the buffer must stay allocated until the write is done.
struct Span {
    const char *bytes;
    int64_t size;
};

// Writes the spans to a new temporary file beside `path`, flushed to the
// disk; returns its name. The file gets the mode fopen would give it.
std::string write_temporary(const std::string &path, const std::vector<Span> &spans, mode_t mode)
{
    // Staying in the same directory keeps the later rename within one file system. "Coding/x"
    // becomes "Coding/.x.partial-XXXXXX". Without a slash, rfind gives npos, and adding 1 wraps to
    // 0, so the directory part is empty and the whole path is the name.
    const size_t slash = path.rfind('/');
    std::string name = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".partial-XXXXXX";
    // Replaces the X's inside the string itself, so from here on it holds the real file name.
    const int fd = mkstemp(name.data());
    if (fd < 0) fail("Unable to create a file for %s: %s", path.c_str(), std::strerror(errno));
    // Recorded as soon as the file exists, so that any failure below removes it.
    temporaries.push_back(name);
    // mkstemp creates the file readable and writable by its owner only, so the mode has to be set
    // separately.
    if (fchmod(fd, mode) != 0) fail("Unable to set the mode of %s: %s", name.c_str(), std::strerror(errno));
    for (const Span &span : spans) {
        int64_t done = 0;
        while (done < span.size) {
            const ssize_t put = write(fd, span.bytes + done, size_t(span.size - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) fail("Unable to write %s: %s", path.c_str(), std::strerror(errno));
            done += put;
        }
    }
    // The contents must be on the disk before the rename, or a crash could leave the final name on
    // incomplete data.
    if (fsync(fd) != 0 || close(fd) != 0) fail("Unable to write %s: %s", path.c_str(), std::strerror(errno));
    return name;
}

// The steady clock is unaffected by changes to the system time, so the interval cannot come out
// negative.
double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Works in strict order: check the arguments and metadata, look for lost pieces, confirm that a
// decode is possible and fits in memory, then read, decode, write and rename. The refusals that
// depend on the parameters thus come before the GPU is touched or a file is created.
int run(int argc, char **argv)
{
    vaskel_tool::on_failure(remove_temporaries);
    if (argc < 2 || argc > 3) usage(nullptr);
    const std::string argument = argv[1];
    const Engine *engine = &kEngines[0];
    if (argc == 3) {
        engine = nullptr;
        // A name that matches no entry leaves the pointer null, which ends in the usage message.
        for (const Engine &e : kEngines)
            if (vaskel::engine_named(argv[2]) == e.engine) engine = &e;
        if (engine == nullptr) usage("Bad engine: gm, sm or sssm");
    }

    const CodingFiles files(kCodingDirectory, argument);
    const std::string meta_path = files.metadata_file();
    Metadata g;
    std::string error;
    if (!vaskel_tool::parse_metadata(read_metadata(meta_path), g, error))
        fail("%s is damaged: %s", meta_path.c_str(), error.c_str());
    check_metadata(meta_path, g);
    if (vaskel_tool::last_component(g.argument) != vaskel_tool::last_component(argument))
        fail("%s describes %s, not %s", meta_path.c_str(), g.argument.c_str(), argument.c_str());
    const char *engine_name = vaskel::engine_name(engine->engine);

    const auto start = std::chrono::steady_clock::now();
    const int k = g.k, m = g.m, n = k + m;
    const int size = static_cast<int>(g.size_per_split);

    // A piece that is missing or of the wrong size is lost; anything else
    // that keeps us from reading it ends the run, since rebuilding would
    // overwrite a file we could not look at.
    std::vector<int> erasures;
    // Ids below k are data pieces and the rest are coding pieces. Going upwards leaves the
    // erasures sorted, which the reading loop further down relies on.
    for (int id = 0; id < n; ++id) {
        const std::string path = files.device_file(id, k);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) fail("Unable to examine %s: %s", path.c_str(), std::strerror(errno));
            std::fprintf(stderr, "Lost %s: missing\n", path.c_str());
            erasures.push_back(id);
        } else if (!S_ISREG(st.st_mode)) {
            fail("%s is not a regular file", path.c_str());
        } else if (st.st_size != size) {
            std::fprintf(stderr, "Lost %s: %" PRId64 " bytes instead of %d\n", path.c_str(), int64_t(st.st_size), size);
            erasures.push_back(id);
        }
    }
    const int lost = static_cast<int>(erasures.size());
    if (lost > m)
        fail("%d pieces are lost; with m %d at most %d can be rebuilt. Nothing was written.", lost, m, m);
    // The decoder's list ends with -1. The count was taken before this, so it covers real pieces
    // only: with pieces 1 and 4 gone the list is 1, 4, -1 and the count is 2.
    erasures.push_back(-1);
    if (const auto refusal = vaskel::can_decode(engine->engine, call_geometry(g), lost))
        fail("The %s engine cannot decode k %d, m %d, w %d, packetsize %d: %s. Use gm.", engine_name, g.k, g.m, g.w,
             g.packetsize, refusal->reason.c_str());
    const int64_t memory = vaskel::decode_memory_bytes(call_geometry(g)), available = available_memory();
    if (memory > available)
        fail("Decoding k %d, m %d, w %d, packetsize %d with %d bytes per piece takes %" PRId64
             " bytes of memory; %" PRId64 " are available. Nothing was written.",
             k, m, g.w, g.packetsize, size, memory, available);

    const int data_mib = static_cast<int>(g.data_size / (1024 * 1024));
    std::printf("Data Size : %d MB\n", data_mib);

    if (vaskel_cuda_set_device(0) != 0) fail("Unable to select GPU device 0");
    std::vector<int> bitmatrix = vaskel_tool::cauchy_bitmatrix(k, m, g.w);
    vaskel_cuda_init(k, m, g.w, g.packetsize, bitmatrix.data());

    std::vector<char *> devices(size_t(n), nullptr);
    for (char *&device : devices) {
        void *p = nullptr;
        // An empty object still asks for 8 bytes, so every piece has a real buffer to pass to the
        // decoder.
        if (mallocHost(&p, static_cast<unsigned>(size > 0 ? size : 8), 0, false) != 0 || p == nullptr)
            fail("Unable to allocate %d bytes of page-locked memory per piece for %d pieces", size, n);
        device = static_cast<char *>(p);
    }
    size_t next = 0;
    for (int id = 0; id < n; ++id) {
        // Steps through the sorted erasures alongside the ids. The closing -1 equals no id, so
        // once the lost pieces are passed, all others are read.
        if (next < erasures.size() && erasures[next] == id) {
            ++next;
            continue;
        }
        read_piece(files.device_file(id, k), devices[id], size);
    }

    const auto before = std::chrono::steady_clock::now();
    // Rebuilds the lost pieces in their own buffers, which were left unfilled until now. The data
    // and coding pointers are two halves of one array, so an id indexes it directly afterwards.
    // The call is made even when nothing is lost.
    const int status = engine->decode(k, m, g.w, bitmatrix.data(), 0, erasures.data(), devices.data(),
                                      devices.data() + k, size, g.packetsize);
    const float elapsed_ms = static_cast<float>(seconds_since(before) * 1000.0);
    if (status != 0) fail("The %s decoder could not rebuild the lost pieces from the survivors", engine_name);

    // Everything is written under temporary names first, then renamed.
    const mode_t mask = umask(0);
    // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives
    // files the mode 0644.
    umask(mask);
    const mode_t mode = 0666 & ~mask;
    std::vector<std::pair<std::string, std::string>> renames;  // temporary, final
    // Bounded by the count, not the list's length, so the closing -1 is never used as an index.
    for (int i = 0; i < lost; ++i) {
        const int id = erasures[i];
        const std::string path = files.device_file(id, k);
        renames.emplace_back(write_temporary(path, {{devices[id], size}}, mode), path);
    }
    std::vector<Span> original;
    // The original is the data pieces in order, with the last one cut short. With 6144 bytes per
    // piece and a data size of 10000, it takes 6144 bytes from the first and 3856 from the second.
    // A data size of 0 gives no spans and an empty file.
    for (int64_t left = g.data_size, j = 0; left > 0; left -= size, ++j)
        original.push_back({devices[j], left < size ? left : size});
    const std::string decoded = files.decoded_file();
    renames.emplace_back(write_temporary(decoded, original, mode), decoded);
    for (const auto &[temporary, path] : renames) {
        if (rename(temporary.c_str(), path.c_str()) != 0)
            fail("Unable to write %s: %s", path.c_str(), std::strerror(errno));
        // Both lists were filled in the same order, so the first entry is the one just renamed.
        // What remains is what a failure still has to remove.
        temporaries.erase(temporaries.begin());
    }
    // The renames themselves reach the disk with the directory.
    const int dir = open(kCodingDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0) fail("Unable to flush the directory %s: %s", kCodingDirectory, std::strerror(errno));
    if (close(dir) != 0) fail("Unable to flush the directory %s: %s", kCodingDirectory, std::strerror(errno));

    // Counts k whole pieces, padding included, over the decode call alone: 4 pieces of 1 MiB in 2
    // ms give 2000. A time of zero prints 0 instead of dividing by it.
    const double speed = elapsed_ms > 0 ? double(k) * size / 1024 / 1024 / (elapsed_ms / 1000.0f) : 0.0;
    std::printf("raw_data_size:%" PRId64 " size_per_split:%d", g.data_size, size);
    std::printf("Decoding Time : %.2f ms\n", elapsed_ms);
    std::printf("PacketSize : %d, Decoding Speed : %.2f MB/s\n", g.packetsize, speed);

    for (char *device : devices)
        if (freeHost(device, 0) != 0) fail("Unable to release the page-locked memory of the pieces");
    // Unlike the decoding speed, this spans the examination, reading and writing of files too. The
    // size was rounded down to whole MiB, so an object below 1 MiB prints 0.
    std::printf("De_Total (MB/sec): %0.10f\n", data_mib / seconds_since(start));

    vaskel_cuda_cleanup();
    if (vaskel_cuda_device_reset() != 0) fail("Unable to reset GPU device 0");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Sends a failed allocation through the same exit as other errors, so temporaries already
    // written are removed.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        fail("Out of memory");
    }
}
