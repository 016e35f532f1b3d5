/*
 * Cuts an object into k data pieces, codes m more from them, and gets the object or single
 * fragments back from any k good ones; a fragment is a header followed by its piece. Encoding goes
 * through code_fragments, which splits the pieces at common stripe boundaries, lets code_span code
 * and checksum each span, and joins the span CRCs before it writes headers. Decoding and
 * reconstruction start in receive, which sorts out damaged fragments, then choose sources and
 * fetch a plan. The plan cache and the kept bytes objects are shared between calls under mutex_.
 * Python objects are made and errors raised with the GIL held, while the long coding and checksum
 * runs go on without it.
 */
#include "codec.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>

#include "buffers.h"
#include "checksums.h"
#include "device_placement.h"
#include "errors.h"
#include "fragment.h"
#include "streaming.h"
#include "threads.h"

namespace vaskel_python {
namespace {

// Bytes of a block of all k + m pieces coded at a time: its slices stay in
// L2 from the plan through the CRCs to the copies out, so the data is read
// from memory once and every fragment written once.
constexpr int64_t kBlockBytes = 512 * 1024;
// Fragments of this many bytes or more in all are written around the
// caches: they would only push the blocks being coded out of them.
constexpr int64_t kStreamedBytes = int64_t(8) << 20;
// Data bytes a thread of an encode, or a thread of decode's checks, at least.
constexpr int64_t kBytesPerThread = int64_t(4) << 20;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it, and the pages fault in as usual
#endif

// madvise on the whole `alignment`-sized units inside [bytes, bytes + size).
void advise_interior(char *bytes, int64_t size, uintptr_t alignment, int advice)
{
    // The start is rounded up and the end down, so memory that shares a page with a neighbour is
    // left out. With 4096-byte units, 10000 bytes at address 5000 give begin 8192 and end 12288:
    // one whole unit. The mask needs an alignment that is a power of two.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(bytes) + alignment - 1) & ~(alignment - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(bytes) + uintptr_t(size)) & ~(alignment - 1);
    // A range without one whole unit ends up with end at or before begin and is skipped. The
    // result is ignored because this is advice: where the kernel refuses it, the pages fault in on
    // first write.
    if (end > begin) (void)madvise(reinterpret_cast<void *>(begin), end - begin, advice);
}

// The fresh memory of a large bytes object would fault in page by page as
// the encode writes it, which costs about as much as the encode itself: it
// is asked for in huge pages where the kernel has them, and each span maps
// its part in one call before writing it (populate_fresh).
void prefer_huge_pages(char *bytes, int64_t size)
{
    if (size >= (int64_t(1) << 20)) vaskel::prefer_huge_pages(bytes, size);
}

void populate_fresh(char *bytes, int64_t size)
{
    // The partial pages at both ends stay out and fault in as they are written, so two spans that
    // meet in the middle of a page need no agreement. Populating leaves the contents of a page as
    // they are.
    if (size >= (int64_t(1) << 20)) advise_interior(bytes, size, uintptr_t(sysconf(_SC_PAGESIZE)), MADV_POPULATE_WRITE);
}

// The bytes come back uninitialised: the caller has to fill them all before the object reaches
// Python code. Needs the GIL, so callers allocate before they release it.
py::bytes new_bytes(int64_t size)
{
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size));
    if (bytes == nullptr) throw py::error_already_set();
    prefer_huge_pages(PyBytes_AS_STRING(bytes), size);
    // The new object comes with one reference, which is taken over here; borrowing it would add a
    // second one and leak the object.
    return py::reinterpret_steal<py::bytes>(bytes);
}

// Gives write access to an object that Python holds to be immutable. Write through it just while
// no other code can see the object: freshly made, or taken back by take_kept.
unsigned char *bytes_of(const py::bytes &bytes) { return reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(bytes.ptr())); }

std::string hex64(uint64_t v)
{
    // Sixteen hex digits and the closing NUL. Leading zeros are kept, so 255 reads
    // 00000000000000ff and ids in messages line up.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Two CRC32Cs over the pieces' CRCs: the same for every fragment of one
// object, and (all but surely) different for any other data.
uint64_t object_id(const std::vector<uint32_t> &crcs, int k)
{
    // The CRCs are laid out low byte first by shifts, so the id does not depend on the byte order
    // of the host. With k = 2 and m = 1 there are 12 bytes: the first 8 make the low half of the
    // id, the last 4 the high half.
    std::vector<unsigned char> bytes(crcs.size() * 4);
    for (size_t i = 0; i < crcs.size(); ++i)
        for (int b = 0; b < 4; ++b) bytes[i * 4 + size_t(b)] = static_cast<unsigned char>(crcs[i] >> (8 * b));
    const uint64_t data = vaskel_tool::crc32c(bytes.data(), int64_t(k) * 4);
    const uint64_t coding = vaskel_tool::crc32c(bytes.data() + size_t(k) * 4, int64_t(bytes.size()) - int64_t(k) * 4);
    return coding << 32 | data;
}

// The fragments a call was given, checked; piece[index] points into the
// first good fragment of each index.
struct Received {
    // Keeps the buffers exported for as long as this struct lives; the pointers in `fragment` lead
    // into them and are used after the GIL is let go.
    std::vector<View> views;
    std::vector<const unsigned char *> fragment;  // by index: its first byte, or null
    FragmentHeader header;                        // of the object
    int64_t piece_size = 0;
    // Counts distinct indexes with a good piece, not fragments given: a duplicate adds nothing.
    // receive returns only when this is at least k.
    int present = 0;

    // The index must be one whose fragment is present. Callers test fragment[index] first, since a
    // null entry plus the header size is no usable pointer.
    const unsigned char *piece(int index) const { return fragment[size_t(index)] + kHeaderBytes; }
};

// Why one fragment is unusable, or nothing: its header and size against the
// codec's geometry and the object's header (null for the first one read).
// Raises what no other fragment can make up for: a buffer of no bytes,
// another format version, another codec's or object's fragment.
std::optional<Damage> check_header(const Geometry &g, const unsigned char *bytes, int64_t length, const std::string &context,
                                   const std::string &what, const FragmentHeader *object, FragmentHeader &h)
{
    // This test has to come first: read_header is given no length, so it could not tell that a
    // buffer ends inside the header.
    if (length < kHeaderBytes)
        return Damage{what + " has " + std::to_string(length) + " bytes, fewer than a fragment's " +
                      std::to_string(kHeaderBytes) + "-byte header: truncated"};
    switch (read_header(bytes, h)) {
    case HeaderStatus::not_a_fragment: return Damage{what + " is not a vaskel fragment (no VSKF at its start)"};
    case HeaderStatus::other_version:
        raise(errors.error,
              context + ": " + what + " is of another fragment format version; this vaskel reads version " + std::to_string(kFragmentVersion));
    case HeaderStatus::damaged: return Damage{what + " has a damaged header: it fails its CRC32C"};
    case HeaderStatus::ok: break;
    }
    // Narrowed to int for the message alone. The comparison below uses the unsigned values as
    // read, so a huge number in a header cannot wrap into a match. A mismatch raises instead of
    // counting as damage, because the header has passed its CRC: it is intact, but from another
    // codec.
    const Geometry made{int(h.k), int(h.m), int(h.w), int(h.packetsize)};
    if (h.k != uint32_t(g.k) || h.m != uint32_t(g.m) || h.w != uint32_t(g.w) || h.packetsize != uint32_t(g.packetsize))
        raise(errors.foreign, context + ": " + what + " was made by a codec of " + made.text() + ", not this codec's " + g.text());
    // Callers use the index as a subscript into k + m entries. With k = 4 and m = 2, indexes 0 to
    // 5 pass and 6 is reported as damage.
    if (h.index >= uint32_t(g.k + g.m))
        return Damage{what + " names index " + std::to_string(h.index) + ", beyond the k + m pieces"};
    if (object != nullptr && (h.object_id != object->object_id || h.length != object->length))
        raise(errors.foreign, context + ": " + what + " belongs to another object (id " + hex64(h.object_id) + ", " +
                                  std::to_string(h.length) + " bytes) than the fragments before it (id " +
                                  hex64(object->object_id) + ", " + std::to_string(object->length) + " bytes)");
    // The length in the header is unsigned and could turn negative when cast. Beyond INT64_MAX the
    // expected piece is set to INT64_MAX, which no buffer less its header can reach, so the size
    // test below reports it as damage.
    const int64_t piece = h.length > uint64_t(INT64_MAX) ? INT64_MAX : piece_bytes(int64_t(h.length), g.k, g.w, g.packetsize);
    // Here the index is known and goes along with the damage. The -1 before it is the position in
    // the list, which receive and update fill in.
    if (length - kHeaderBytes != piece)
        return Damage{what + " (index " + std::to_string(h.index) + ") holds " + std::to_string(length - kHeaderBytes) +
                          " bytes of its piece, not the " + std::to_string(piece) + " of an object of " +
                          std::to_string(h.length) + " bytes: truncated or extended",
                      -1, int64_t(h.index)};
    return std::nullopt;
}

// Reads all headers first, with the GIL, then checks the piece CRCs in parallel without it, and at
// last merges the results in the order given, so the outcome does not depend on thread timing.
// Raises when fewer than k distinct good pieces are left; with enough of them, each damaged
// fragment is reported and skipped.
Received receive(const Geometry &g, py::handle fragments, const char *call)
{
    const std::string context = std::string("Codec.") + call;
    if (!PySequence_Check(fragments.ptr()) && !PyIter_Check(fragments.ptr()))
        raise(errors.parameter, context + ": fragments is " + type_name(fragments) + ", not a list of fragments");
    Received r;
    r.fragment.assign(size_t(g.k) + size_t(g.m), nullptr);
    // A fragment whose header has passed. `bytes` points into a view held in r.views, and `crc` is
    // filled in by the jobs below, to be compared with the one in the header.
    struct Candidate {
        const unsigned char *bytes;
        FragmentHeader header;
        int64_t position;
        uint32_t crc = 0;
    };
    std::vector<Candidate> candidates;
    std::vector<Damage> damaged;
    bool have_object = false;
    int64_t position = 0;
    // Runs once through the argument, since an iterator cannot be read twice; whatever is needed
    // later has to be stored in this pass. The view of a damaged fragment is released at its
    // `continue`.
    for (py::handle item : py::reinterpret_borrow<py::iterable>(fragments)) {
        const std::string what = "fragment " + std::to_string(position);
        View view = contiguous_view(item, false, context + ": " + what);
        const auto *bytes = static_cast<const unsigned char *>(view->buf);
        FragmentHeader h;
        if (auto damage = check_header(g, bytes, view->len, context, what, have_object ? &r.header : nullptr, h)) {
            damage->position = position++;
            damaged.push_back(*damage);
            continue;
        }
        // The first fragment with a good header settles which object the call is about, even if
        // its piece fails the CRC later. check_header holds the following ones to the same length,
        // so one piece_size fits all candidates.
        if (!have_object) {
            r.header = h;
            r.piece_size = piece_bytes(int64_t(h.length), g.k, g.w, g.packetsize);
            have_object = true;
        }
        candidates.push_back({bytes, h, position++});
        // Moving the view hands on the duty to release it; the pointer stored in the candidate
        // stays valid, because it leads to the exporter's memory and not into the View.
        r.views.push_back(std::move(view));
    }
    if (position == 0) raise(errors.losses, context + ": no fragments");
    {
        py::gil_scoped_release nogil;
        const int64_t bytes = r.piece_size * int64_t(candidates.size());
        // No more jobs than candidates, and at least one, so that a call in which every header was
        // bad still has a valid count; that job finds nothing to do.
        const int jobs = int(std::min<int64_t>(threads_for(0, bytes, kBytesPerThread), std::max<int64_t>(1, int64_t(candidates.size()))));
        run_jobs(jobs, [&](int job) {
            // Candidates are dealt out in turn: with five of them and two jobs, job 0 takes 0, 2
            // and 4, job 1 takes 1 and 3. A job writes just the crc of its own candidates, so no
            // lock is needed.
            for (size_t n = size_t(job); n < candidates.size(); n += size_t(jobs))
                candidates[n].crc = vaskel_tool::crc32c(candidates[n].bytes + kHeaderBytes, r.piece_size);
        });
    }
    for (const Candidate &c : candidates) {
        if (c.crc != c.header.piece_crc) {
            damaged.push_back({"fragment " + std::to_string(c.position) + " (index " + std::to_string(c.header.index) +
                                   ") fails the CRC32C of its piece",
                               c.position, int64_t(c.header.index)});
            continue;
        }
        // The first good fragment of an index fills the slot. A later duplicate is ignored and not
        // counted, so present stays a count of distinct pieces.
        const unsigned char *&slot = r.fragment[c.header.index];
        if (slot == nullptr) {
            slot = c.bytes;
            ++r.present;
        }
    }
    // Bad headers were collected before bad pieces. Sorting by position brings messages, and the
    // fragment named first in the error, into the order of the caller's list.
    std::sort(damaged.begin(), damaged.end(), [](const Damage &a, const Damage &b) { return a.position < b.position; });
    // Two errors for too few pieces: with k = 4, five fragments of which two are damaged raise the
    // damage error and name both, while three good fragments and nothing else raise the loss error
    // below.
    if (r.present < g.k && !damaged.empty()) {
        std::string all;
        for (const Damage &d : damaged) all += (all.empty() ? "" : "; ") + d.why;
        raise_damaged(damaged.front(), context + ": " + all + "; " + std::to_string(r.present) +
                                           " good distinct pieces are left, and decoding needs k " + std::to_string(g.k));
    }
    if (r.present < g.k) {
        std::string have;
        for (int i = 0; i < g.k + g.m; ++i)
            if (r.fragment[size_t(i)]) have += (have.empty() ? "" : " ") + std::to_string(i);
        raise(errors.losses, context + ": " + std::to_string(r.present) + " distinct pieces (indexes " + have +
                                 ") of the k + m " + std::to_string(g.k + g.m) + "; decoding needs k " +
                                 std::to_string(g.k));
    }
    for (Damage &d : damaged) {
        d.why = context + ": " + d.why;
        warn_skipped(d);
    }
    return r;
}

// The data devices that are absent, and as many present coding devices
// (the first ones) to rebuild them from.
void pick_sources(const Geometry &g, const Received &r, std::vector<int> &lost_data, std::vector<int> &coding_used)
{
    // With k = 4, m = 2 and pieces 0, 2, 4 and 5 present, lost_data becomes 1 3 and coding_used 4
    // 5. receive has made sure of k distinct pieces, so there are at least as many coding pieces
    // present as data pieces lost, and the two lists end up equally long.
    for (int j = 0; j < g.k; ++j)
        if (!r.fragment[size_t(j)]) lost_data.push_back(j);
    for (int i = g.k; i < g.k + g.m && coding_used.size() < lost_data.size(); ++i)
        if (r.fragment[size_t(i)]) coding_used.push_back(i);
}

}  // namespace

Codec::Codec(long long k, long long m, long long w, long long packetsize)
    : g_(make_geometry(k, m, w, packetsize, call_text("Codec", k, m, w, packetsize), true, FieldRule::raise_w))
{
    // The matrix and the encoding plan are made once here and then shared by the calls on this
    // codec. A geometry the engine refuses therefore fails in the constructor, not in the first
    // encode.
    const std::string context = "Codec(" + g_.text() + ")";
    bitmatrix_ = bitmatrix_of(g_, py::none(), context);
    vaskel_plan *plan = nullptr;
    check_status(vaskel_plan_encode(&plan, g_.k, g_.m, g_.w, bitmatrix_.data(), g_.packetsize), context);
    encoder_ = adopt(plan);
}

int64_t Codec::fragment_size(long long length) const
{
    // encode allocates by this function and encode_into demands its result as buffer size, so both
    // agree on how large a fragment is.
    if (length < 0) raise(errors.parameter, "Codec.fragment_size: a length of " + std::to_string(length) + " bytes");
    return kHeaderBytes + piece_bytes(length, g_.k, g_.w, g_.packetsize);
}

std::vector<int> Codec::coding_rows(const std::vector<int> &coding_ids) const
{
    // The matrix holds coding devices alone, so device id k starts at 0. With k = 4 and w = 8 a
    // device takes 4 * 8 * 8 = 256 entries, and id 5 starts at (5 - 4) * 256 = 256. Ids below k
    // must not be passed: the subtraction would leave the matrix.
    const size_t row = size_t(g_.k) * size_t(g_.w) * size_t(g_.w);  // the w bit-rows of one coding device
    std::vector<int> rows;
    rows.reserve(row * coding_ids.size());
    for (int id : coding_ids) {
        const auto first = bitmatrix_.begin() + std::ptrdiff_t(size_t(id - g_.k) * row);
        rows.insert(rows.end(), first, first + std::ptrdiff_t(row));
    }
    return rows;
}

// Takes the lists from pick_sources; lost_data must not be empty. The order of coding_used is part
// of the plan: callers pass the coding pointers in that same order when they run it.
PlanHandle Codec::decode_plan(const std::vector<int> &lost_data, const std::vector<int> &coding_used) const
{
    // Lost 1 3 rebuilt from 4 5 gives the key 1 3 -1 4 5; the -1 keeps the two lists apart. Such a
    // key starts with a device id, those of encode_plan with -2 and those of update_plan with -3,
    // so the three kinds share one map without clashing.
    std::vector<int> key = lost_data;
    key.push_back(-1);
    key.insert(key.end(), coding_used.begin(), coding_used.end());
    // Held while the plan is built too, so two threads that ask for the same key do not both build
    // it.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = plans_.find(key); found != plans_.end()) return found->second;
    // The code cut down to the coding devices at hand is the same code on
    // them: every one of its coding devices is there, so only data is rebuilt.
    const std::vector<int> rows = coding_rows(coding_used);
    // The engine is given no count for this list; the -1 at its end marks where it stops.
    std::vector<int> erasures = lost_data;
    erasures.push_back(-1);
    vaskel_plan *plan = nullptr;
    check_status(vaskel_plan_decode(&plan, g_.k, int(coding_used.size()), g_.w, rows.data(), erasures.data(), g_.packetsize),
                 "Codec.decode (" + g_.text() + ")");
    // A full cache is emptied as a whole, which bounds it at 64 plans. Handles are returned by
    // value, so a caller does not depend on its entry staying in the map.
    if (plans_.size() >= 64) plans_.clear();
    return plans_[key] = adopt(plan);
}

// Builds a smaller code whose coding devices are just the wanted ones: for 5 alone the key is -2 5
// and the plan has a single coding device. Outputs follow the order of coding_wanted, which
// reconstruct keeps when it lists its pointers.
PlanHandle Codec::encode_plan(const std::vector<int> &coding_wanted) const
{
    std::vector<int> key = {-2};
    key.insert(key.end(), coding_wanted.begin(), coding_wanted.end());
    const std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = plans_.find(key); found != plans_.end()) return found->second;
    const std::vector<int> rows = coding_rows(coding_wanted);
    vaskel_plan *plan = nullptr;
    check_status(vaskel_plan_encode(&plan, g_.k, int(coding_wanted.size()), g_.w, rows.data(), g_.packetsize),
                 "Codec.reconstruct (" + g_.text() + ")");
    if (plans_.size() >= 64) plans_.clear();
    return plans_[key] = adopt(plan);
}

// Codes bytes [first, last) of every piece, both bounds being whole stripes. `size` is the length
// of a full piece, and a null entry in `pieces` is a fragment that nobody asked for. crcs receives
// the CRC of this range alone for each device. Runs without the GIL, so failures come back as a
// status.
int Codec::code_span(const char *in, int64_t length, int64_t size, const std::vector<char *> &pieces, int64_t first,
                     int64_t last, bool fresh, bool stream, std::vector<uint32_t> &crcs) const
{
    const int devices = g_.k + g_.m;
    crcs.assign(size_t(devices), 0);
    if (fresh)
        for (char *piece : pieces)
            if (piece) populate_fresh(piece + first, last - first);
    // A share of the block for each device, rounded down to whole stripes. With 6 devices and a
    // stripe of 16384 bytes: 524288 / 6 = 87381, which holds 5 stripes, so 81920 bytes. If a
    // stripe is larger than the share the quotient is 0, and the maximum makes it one stripe.
    const int64_t block = std::max(g_.stripe(), kBlockBytes / devices / g_.stripe() * g_.stripe());
    // The plan reads the data where it lies and codes into slices of a
    // scratch of this thread's, kept from call to call; only a piece that
    // runs past the end of the data is copied into scratch with its zeros.
    // Slices sit at staggered offsets of their pages, so that their lines
    // do not all compete for the same L1 sets.
    constexpr int64_t kStagger = 320;
    const int64_t slice = block + kStagger;
    thread_local std::vector<char> scratch;
    // The 64 spare bytes make room for the alignment below. The buffer grows here before any
    // pointer into it is taken, since a resize may move it.
    if (scratch.size() < size_t(slice * devices + 64)) scratch.resize(size_t(slice * devices + 64));
    // Moves up to the next 64-byte boundary: an address 24 past one moves by 40, and one already
    // on a boundary by 0 thanks to the outer remainder.
    char *base = scratch.data() + ((64 - reinterpret_cast<uintptr_t>(scratch.data()) % 64) % 64);
    std::vector<char *> data_ptrs(size_t(g_.k)), coding_ptrs(size_t(g_.m));
    for (int64_t at = first; at < last; at += block) {
        // The last block may be shorter, but it is still a whole number of stripes, because the
        // bounds of the span and the block are.
        const int64_t n = std::min(block, last - at);
        for (int j = 0; j < g_.k; ++j) {
            // Piece j holds input bytes [j*size, (j+1)*size), zeros past the end.
            const int64_t from = int64_t(j) * size + at;
            // With 10000 bytes of data and pieces of 4096, piece 2 starts at 8192: 1808 bytes are
            // copied and 2288 zeros follow. Piece 3 starts at 12288, past the end; the difference
            // is negative, is clamped to 0, and the whole slice is zeros.
            const int64_t copied = std::clamp<int64_t>(length - from, 0, n);
            if (copied == n) {
                data_ptrs[size_t(j)] = const_cast<char *>(in + from);
                continue;
            }
            char *to = base + j * slice;
            std::memcpy(to, in + from, size_t(copied));
            std::memset(to + copied, 0, size_t(n - copied));
            data_ptrs[size_t(j)] = to;
        }
        // Coding slices come after k data slots, whether or not the data slots are in use, so a
        // padded data slice and a coding slice cannot collide.
        for (int i = 0; i < g_.m; ++i) coding_ptrs[size_t(i)] = base + (g_.k + i) * slice;
        // One thread for the engine, as the spans already divide the work among threads.
        if (int status = vaskel_plan_run_threads(encoder_.get(), data_ptrs.data(), coding_ptrs.data(), n, 1))
            return status;
        for (int d = 0; d < devices; ++d) {
            const char *bytes = d < g_.k ? data_ptrs[size_t(d)] : coding_ptrs[size_t(d - g_.k)];
            // The CRC is carried on from block to block through its last argument. Pieces without
            // a destination are checksummed too, because the object id is made from the CRCs of
            // all k + m.
            crcs[size_t(d)] = pieces[size_t(d)] ? crc_and_copy(pieces[size_t(d)] + at, bytes, n, crcs[size_t(d)], stream)
                                                : vaskel_tool::crc32c(bytes, n, crcs[size_t(d)]);
        }
    }
    if (stream) stores_done();
    // A block is at least a stripe of every piece: one of huge stripes is
    // not kept for the calls to come.
    if (scratch.size() > (size_t(16) << 20)) std::vector<char>().swap(scratch);
    return VASKEL_OK;
}

// `fragments` has an entry for each device, null where it is not wanted. Called without the GIL,
// so it returns a status and leaves raising to the caller. Headers are written last, when the CRCs
// of whole pieces are known; after a failure none is written, though piece bytes may have been.
int Codec::code_fragments(const char *in, int64_t length, const std::vector<unsigned char *> &fragments, int threads,
                          bool fresh) const
{
    const int64_t size = piece_bytes(length, g_.k, g_.w, g_.packetsize);
    const int devices = g_.k + g_.m;
    std::vector<char *> pieces;
    int64_t written = 0;
    for (unsigned char *f : fragments) {
        pieces.push_back(f ? reinterpret_cast<char *>(f) + kHeaderBytes : nullptr);
        if (f) written += size;
    }
    // Decided by what is written, not by what is read: six fragments with pieces of 2 MiB come to
    // 12 MiB and are streamed, while one of them alone is not.
    const bool stream = written >= kStreamedBytes;
    // Spans of whole stripes of every piece, one a thread; their CRCs are
    // joined in order.
    const int64_t stripes = size / g_.stripe();
    // No more spans than stripes, and at least one even when there are none, so that span_crcs[0]
    // below exists.
    const int spans = int(std::min<int64_t>(threads_for(threads, length, kBytesPerThread), std::max<int64_t>(stripes, 1)));
    std::vector<std::vector<uint32_t>> span_crcs(static_cast<size_t>(spans));
    std::vector<int> statuses(static_cast<size_t>(spans), VASKEL_OK);
    // Multiplying before dividing spreads the remainder and leaves no gap: 10 stripes in 3 spans
    // have their bounds at stripes 0, 3, 6 and 10. The end of one span is computed just as the
    // start of the next.
    auto bound = [&](int span) { return stripes * span / spans * g_.stripe(); };
    run_jobs(spans, [&](int span) {
        // Lack of memory in a job becomes a status, so that it takes the same way out as an engine
        // error and is raised once the GIL is back.
        try {
            statuses[size_t(span)] = code_span(in, length, size, pieces, bound(span), bound(span + 1), fresh, stream,
                                               span_crcs[size_t(span)]);
        } catch (const std::bad_alloc &) {
            statuses[size_t(span)] = VASKEL_ERR_MEMORY;
        }
    });
    for (int status : statuses)
        if (status != VASKEL_OK) return status;
    std::vector<uint32_t> crcs = span_crcs[0];
    // Joins the CRC of the bytes so far with that of the next span; for that the combination needs
    // the length of the part being appended. Spans have to be taken in order.
    for (int span = 1; span < spans; ++span)
        for (int d = 0; d < devices; ++d)
            crcs[size_t(d)] = crc32c_combine(crcs[size_t(d)], span_crcs[size_t(span)][size_t(d)], bound(span + 1) - bound(span));
    FragmentHeader h{uint32_t(g_.k), uint32_t(g_.m), uint32_t(g_.w), uint32_t(g_.packetsize), uint64_t(length),
                     object_id(crcs, g_.k)};
    for (int d = 0; d < devices; ++d) {
        if (!fragments[size_t(d)]) continue;
        h.index = uint32_t(d);
        h.piece_crc = crcs[size_t(d)];
        write_header(h, fragments[size_t(d)]);
    }
    return VASKEL_OK;
}

// Looks for a kept bytes object of exactly this size and removes it from kept_, so the next
// fragment of the same call gets a different one. Needs the GIL, which also keeps the reference
// count from changing under the test.
py::object Codec::take_kept(int64_t bytes) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        // Held by this codec alone: no one else can see its bytes change.
        if (Py_REFCNT(it->ptr()) != 1 || PyBytes_GET_SIZE(it->ptr()) != bytes) continue;
        py::object taken = std::move(*it);
        kept_.erase(it);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
        // A value of -1 means not yet computed. With the old hash left in place, the object would
        // be looked up in dicts and sets by contents it no longer has.
        reinterpret_cast<PyBytesObject *>(taken.ptr())->ob_shash = -1;  // its cached hash, of the old bytes
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
        return taken;
    }
    // An empty object tells encode to allocate a new one.
    return py::object();
}

// Adds one reference to each object, so take_kept sees a count of 1 only after the caller has
// dropped its result. Entries of fragments that were not asked for are empty and skipped.
void Codec::keep(const std::vector<py::object> &fragments) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const py::object &f : fragments)
        if (f) kept_.push_back(f);
    // Two calls' worth: a loop that keeps one result while it asks for the
    // next finds the one before free.
    const size_t most = 2 * size_t(g_.k + g_.m);
    // New objects are added at the end, so the oldest go first: with k + m = 6 at most 12 stay,
    // and of 15 the first 3 are dropped.
    if (kept_.size() > most) kept_.erase(kept_.begin(), kept_.end() - std::ptrdiff_t(most));
}

py::list Codec::encode(py::handle data, long long threads, py::handle rows, bool reuse) const
{
    const std::string context = "Codec.encode";
    View input = contiguous_view(data, false, context + ": data");
    const int threads_asked = checked_threads(threads, context);
    const int devices = g_.k + g_.m;
    std::vector<int> wanted;
    if (rows.is_none())
        for (int d = 0; d < devices; ++d) wanted.push_back(d);
    else
        wanted = device_ids(g_, rows, "rows", context);
    const int64_t length = input->len;
    // `made` owns the objects and `out` has their raw addresses for the run without the GIL. Both
    // are indexed by device, not by position in `wanted`.
    std::vector<py::object> made(static_cast<size_t>(devices));
    std::vector<unsigned char *> out(static_cast<size_t>(devices), nullptr);
    bool fresh = false;
    for (int d : wanted) {
        py::object f = reuse ? take_kept(fragment_size(length)) : py::object();
        if (!f) {
            f = new_bytes(fragment_size(length));
            fresh = true;
        }
        out[size_t(d)] = bytes_of(py::reinterpret_borrow<py::bytes>(f));
        made[size_t(d)] = std::move(f);
    }
    int status;
    {
        py::gil_scoped_release nogil;
        status = code_fragments(static_cast<const char *>(input->buf), length, out, threads_asked, fresh);
    }
    // Has to wait until the GIL is held again, since it may raise. Only after it has passed are
    // the objects put into the kept list, so those of a failed encode are simply dropped.
    check_status(status, context + " (" + g_.text() + ")");
    if (reuse) keep(made);
    py::list list;
    for (int d : wanted) list.append(made[size_t(d)]);
    return list;
}

namespace {

// k + m writable fragment buffers of `size` bytes each, in index order, none
// overlapping another or `input`.
std::vector<View> writable_fragments(const Geometry &g, py::handle fragments, const std::string &context,
                                     const View &input, int64_t size, const char *what_size)
{
    // A bytearray or a two-dimensional array also passes as a sequence. The buffer test turns it
    // away here, with a message about the list that is expected.
    if (!PySequence_Check(fragments.ptr()) || PyObject_CheckBuffer(fragments.ptr()))
        raise(errors.parameter, context + ": fragments is " + type_name(fragments) + ", not a list of k + m buffers");
    const py::sequence given = py::reinterpret_borrow<py::sequence>(fragments);
    if (int64_t(given.size()) != g.k + g.m)
        raise(errors.parameter, context + ": " + std::to_string(given.size()) + " buffers for the k + m " +
                                    std::to_string(g.k + g.m) + " fragments");
    std::vector<View> views;
    for (size_t d = 0; d < given.size(); ++d) {
        const std::string what = context + ": fragments[" + std::to_string(d) + "]";
        views.push_back(contiguous_view(given[d], true, what));
        // A negative size means any length will do; update passes -1 because it learns the length
        // from the headers afterwards.
        if (size >= 0 && views.back()->len != size)
            raise(errors.parameter, what + " has " + std::to_string(views.back()->len) + " bytes; " + what_size +
                                        std::to_string(size));
    }
    // The input is span 0, so fragments[d] is span d + 1, which is why messages subtract 1.
    // Overlap would let the engine overwrite bytes it still has to read.
    std::vector<std::pair<const char *, int64_t>> spans = {{static_cast<const char *>(input->buf), input->len}};
    for (const View &v : views) spans.push_back({static_cast<const char *>(v->buf), v->len});
    for (size_t a = 1; a < spans.size(); ++a)
        for (size_t b = 0; b < spans.size(); ++b)
            if (a != b && spans[a].first < spans[b].first + spans[b].second && spans[b].first < spans[a].first + spans[a].second)
                raise(errors.parameter, context + ": fragments[" + std::to_string(a - 1) + "] overlaps " +
                                            (b == 0 ? std::string("the data") : "fragments[" + std::to_string(b - 1) + "]"));
    return views;
}

}  // namespace

void Codec::encode_into(py::handle data, py::handle fragments, long long threads) const
{
    const std::string context = "Codec.encode_into";
    View input = contiguous_view(data, false, context + ": data");
    const int64_t length = input->len;
    const int64_t size = fragment_size(length);
    const std::vector<View> views = writable_fragments(
        g_, fragments, context, input, size, ("a fragment of " + std::to_string(length) + " bytes of data has ").c_str());
    // There is one address for each device and none is null, so all fragments are written. The
    // memory is the caller's own, hence `fresh` is false and no pages are populated. `views` has
    // to outlive the run, as these are bare pointers into it.
    std::vector<unsigned char *> out;
    for (const View &v : views) out.push_back(static_cast<unsigned char *>(v->buf));
    const int threads_asked = checked_threads(threads, context);
    int status;
    {
        py::gil_scoped_release nogil;
        status = code_fragments(static_cast<const char *>(input->buf), length, out, threads_asked, false);
    }
    check_status(status, context + " (" + g_.text() + ")");
}

namespace {

// The (start, end) pairs of decode's ranges, both inclusive, inside an object
// of `length` bytes.
std::vector<std::pair<int64_t, int64_t>> ranges_of(py::handle ranges, int64_t length, const std::string &context)
{
    if (!PySequence_Check(ranges.ptr()) && !PyIter_Check(ranges.ptr()))
        raise(errors.parameter, context + ": ranges is " + type_name(ranges) + ", not a list of (start, end) pairs");
    auto number = [&](py::handle value, const std::string &what) {
        // Accepts whatever can serve as an index, integers of array libraries included, and
        // refuses floats.
        PyObject *index = PyNumber_Index(value.ptr());
        if (index == nullptr) {
            PyErr_Clear();
            raise(errors.parameter, context + ": " + what + " is " + type_name(value) + ", not an int");
        }
        const long long v = PyLong_AsLongLong(index);
        Py_DECREF(index);
        // An int too large for 64 bits becomes -1, and the range test below refuses that in either
        // place: as a start it is below 0, as an end it is below any valid start.
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return int64_t(-1);
        }
        return int64_t(v);
    };
    std::vector<std::pair<int64_t, int64_t>> out;
    for (py::handle pair : py::reinterpret_borrow<py::iterable>(ranges)) {
        const std::string what = "ranges[" + std::to_string(out.size()) + "]";
        if (!PySequence_Check(pair.ptr()) || PySequence_Size(pair.ptr()) != 2)
            raise(errors.parameter, context + ": " + what + " is " + type_name(pair) + ", not a (start, end) pair");
        const py::sequence two = py::reinterpret_borrow<py::sequence>(pair);
        const int64_t start = number(two[0], what + " start"), end = number(two[1], what + " end");
        // For an object of 100 bytes, (0, 99) is all of it and (0, 100) is refused. An empty
        // object has no valid pair.
        if (start < 0 || start > end || end >= length)
            raise(errors.parameter, context + ": " + what + " (" + std::to_string(start) + ", " + std::to_string(end) +
                                        ") must have 0 <= start <= end < " + std::to_string(length) +
                                        ", the object's length (both ends inclusive)");
        out.push_back({start, end});
    }
    return out;
}

}  // namespace

// Without ranges the whole object is put together in one buffer and lost pieces are rebuilt in
// place. With ranges the present bytes are copied and only the stripes that cover lost ones are
// rebuilt. In both cases receive has checked every given piece first.
py::object Codec::decode(py::handle fragments, py::handle ranges) const
{
    const Received r = receive(g_, fragments, "decode");
    const int64_t size = r.piece_size;
    std::vector<int> lost_data, coding_used;
    pick_sources(g_, r, lost_data, coding_used);
    // A null plan means that all data pieces are present and plain copying is enough.
    const PlanHandle plan = lost_data.empty() ? nullptr : decode_plan(lost_data, coding_used);
    std::vector<char *> coding_ptrs;
    for (int id : coding_used) coding_ptrs.push_back(const_cast<char *>(reinterpret_cast<const char *>(r.piece(id))));
    if (!ranges.is_none()) {
        const auto wanted = ranges_of(ranges, int64_t(r.header.length), "Codec.decode");
        std::vector<py::bytes> outs;
        // The results are allocated up front because the loop below runs without the GIL and may
        // not create Python objects.
        for (const auto &[start, end] : wanted) outs.push_back(new_bytes(end - start + 1));
        int status = VASKEL_OK;
        {
            py::gil_scoped_release nogil;
            const int64_t stripe = g_.stripe();
            std::vector<char> scratch;
            std::vector<char *> data_ptrs(size_t(g_.k)), used_ptrs(coding_ptrs.size());
            for (size_t n = 0; n < wanted.size() && status == VASKEL_OK; ++n) {
                char *out = reinterpret_cast<char *>(bytes_of(outs[n]));
                // From here on the end is exclusive. With pieces of 4096 bytes, the range (4000,
                // 5000) has first 4000 and last 5001: piece 0 gives 96 bytes at offset 0 of the
                // result, piece 1 gives 905 at offset 96, 1001 in all.
                const int64_t first = wanted[n].first, last = wanted[n].second + 1;
                for (int j = int(first / size); j < g_.k && int64_t(j) * size < last && status == VASKEL_OK; ++j) {
                    // Object bytes [lo, hi) lie in piece j at [lo - j*size, hi - j*size).
                    const int64_t lo = std::max(first, int64_t(j) * size), hi = std::min(last, int64_t(j + 1) * size);
                    const int64_t from = lo - int64_t(j) * size;
                    if (r.fragment[size_t(j)]) {
                        std::memcpy(out + (lo - first), r.piece(j) + from, size_t(hi - lo));
                        continue;
                    }
                    // Only the stripes the bytes lie in are rebuilt.
                    const int64_t s0 = from / stripe * stripe, s1 = (hi - int64_t(j) * size + stripe - 1) / stripe * stripe;
                    // Room for these stripes of all lost data pieces, since the plan rebuilds them
                    // together even if one is wanted. It is resized before the pointers below are
                    // taken. With a stripe of 1024, bytes 100 to 1500 of a piece need s0 = 0 and
                    // s1 = 2048.
                    scratch.resize(size_t(s1 - s0) * lost_data.size());
                    char *lost_here = nullptr;
                    for (int d = 0, lost = 0; d < g_.k; ++d) {
                        if (r.fragment[size_t(d)]) {
                            data_ptrs[size_t(d)] = const_cast<char *>(reinterpret_cast<const char *>(r.piece(d))) + s0;
                        } else {
                            data_ptrs[size_t(d)] = scratch.data() + int64_t(lost++) * (s1 - s0);
                            if (d == j) lost_here = data_ptrs[size_t(d)];
                        }
                    }
                    // Every piece is entered at the same offset s0, as a stripe is coded from the
                    // bytes at equal positions of all pieces.
                    for (size_t i = 0; i < coding_ptrs.size(); ++i) used_ptrs[i] = coding_ptrs[i] + s0;
                    status = vaskel_plan_run(plan.get(), data_ptrs.data(), used_ptrs.data(), s1 - s0);
                    if (status == VASKEL_OK) std::memcpy(out + (lo - first), lost_here + (from - s0), size_t(hi - lo));
                }
            }
        }
        check_status(status, "Codec.decode (" + g_.text() + ")");
        py::list list;
        for (const py::bytes &b : outs) list.append(b);
        return std::move(list);
    }
    // Room for k full pieces, padding included, so each piece can be copied or rebuilt at its
    // final place. An object of 10000 bytes in 4 pieces of 4096 takes 16384 here and is cut to
    // 10000 at the end.
    PyObject *out = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size * g_.k));
    if (out == nullptr) throw py::error_already_set();
    char *o = PyBytes_AS_STRING(out);
    prefer_huge_pages(o, size * g_.k);
    int status = VASKEL_OK;
    {
        py::gil_scoped_release nogil;
        std::vector<char *> data_ptrs;
        for (int j = 0; j < g_.k; ++j) {
            data_ptrs.push_back(o + int64_t(j) * size);
            if (r.fragment[size_t(j)]) std::memcpy(data_ptrs.back(), r.piece(j), size_t(size));
        }
        // Runs after the present pieces are in place: the engine reads them from the output and
        // fills in the gaps between them.
        if (plan) status = vaskel_plan_run(plan.get(), data_ptrs.data(), coding_ptrs.data(), size);
    }
    if (status != VASKEL_OK) {
        // `out` is a bare reference that no wrapper owns yet, so it is dropped before check_status
        // throws.
        Py_DECREF(out);
        check_status(status, "Codec.decode (" + g_.text() + ")");
    }
    // On failure _PyBytes_Resize frees the object itself, sets the pointer to null and leaves a
    // Python error, so there is nothing to release here.
    if (int64_t(r.header.length) != size * g_.k && _PyBytes_Resize(&out, Py_ssize_t(r.header.length)) != 0)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

py::list Codec::fragments_needed(py::handle missing, py::handle exclude) const
{
    const std::string context = "Codec.fragments_needed";
    const std::vector<int> absent = device_ids(g_, missing, "missing", context);
    const std::vector<int> excluded = device_ids(g_, exclude, "exclude", context);
    // Flags, so an id named in both lists is simply cleared twice.
    std::vector<char> at_hand(size_t(g_.k + g_.m), 1);
    for (int id : absent) at_hand[size_t(id)] = 0;
    for (int id : excluded) at_hand[size_t(id)] = 0;
    // What decode reads: the data at hand, then the first coding pieces for
    // the data that is not.
    py::list needed;
    std::string have;
    int count = 0;
    // Ascending order takes data before coding and stops at k, the same choice as in pick_sources.
    // With k = 4, m = 2, 1 missing and 4 excluded, the result is 0 2 3 5.
    for (int id = 0; id < g_.k + g_.m && count < g_.k; ++id)
        if (at_hand[size_t(id)]) {
            needed.append(id);
            have += (have.empty() ? "" : " ") + std::to_string(id);
            ++count;
        }
    if (count < g_.k)
        raise(errors.losses, context + ": " + std::to_string(count) + " fragments are left (indexes " + have +
                                 ") of the k + m " + std::to_string(g_.k + g_.m) + "; decoding needs k " +
                                 std::to_string(g_.k));
    return needed;
}

py::dict header_dict(const FragmentHeader &h)
{
    py::dict info;
    info["k"] = h.k;
    info["m"] = h.m;
    info["w"] = h.w;
    info["packetsize"] = h.packetsize;
    info["length"] = h.length;
    info["index"] = h.index;
    info["object_id"] = h.object_id;
    info["crc32c"] = h.piece_crc;
    info["header_size"] = kHeaderBytes;
    return info;
}

// Tests a fragment by itself: no object header is passed, so it is compared with the geometry of
// this codec and with its own header. Any damage raises here, whereas receive may skip the
// fragment.
py::dict Codec::check_fragment(py::handle fragment) const
{
    const std::string context = "Codec.check_fragment";
    View view = contiguous_view(fragment, false, context + ": fragment");
    const auto *bytes = static_cast<const unsigned char *>(view->buf);
    FragmentHeader h;
    if (auto damage = check_header(g_, bytes, view->len, context, "the fragment", nullptr, h))
        raise_damaged(*damage, context + ": " + damage->why);
    uint32_t crc;
    {
        py::gil_scoped_release nogil;
        // check_header has matched the length to the header, so the bytes after it are exactly one
        // piece.
        crc = vaskel_tool::crc32c(bytes + kHeaderBytes, view->len - kHeaderBytes);
    }
    if (crc != h.piece_crc)
        raise_damaged({"", -1, int64_t(h.index)},
                      context + ": the fragment (index " + std::to_string(h.index) + ") fails the CRC32C of its piece");
    return header_dict(h);
}

// One plan for each data device, built from the full matrix, so it carries a change in that device
// into all m coding pieces.
PlanHandle Codec::update_plan(int device) const
{
    const std::vector<int> key = {-3, device};
    const std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = plans_.find(key); found != plans_.end()) return found->second;
    vaskel_plan *plan = nullptr;
    check_status(vaskel_plan_update(&plan, g_.k, g_.m, g_.w, bitmatrix_.data(), device, g_.packetsize),
                 "Codec.update (" + g_.text() + ")");
    if (plans_.size() >= 64) plans_.clear();
    return plans_[key] = adopt(plan);
}

// Replaces bytes of the object inside its k + m fragments, piece by piece: the change is coded
// into the coding pieces, then the data is overwritten, and CRCs are adjusted without reading
// whole pieces. Arguments are checked and plans made before the first write, so a refused call
// leaves the fragments as they were.
void Codec::update(py::handle fragments, long long offset_asked, py::handle data, long long threads) const
{
    const int64_t offset = offset_asked;
    const std::string context = "Codec.update";
    View input = contiguous_view(data, false, context + ": data");
    const int threads_asked = checked_threads(threads, context);
    const std::vector<View> views = writable_fragments(g_, fragments, context, input, -1, "");
    // The headers: one object of this codec, each fragment at its index.
    const int devices = g_.k + g_.m;
    std::vector<FragmentHeader> headers(static_cast<size_t>(devices));
    std::vector<char *> pieces;
    for (int d = 0; d < devices; ++d) {
        const std::string what = "fragments[" + std::to_string(d) + "]";
        const auto *bytes = static_cast<const unsigned char *>(views[size_t(d)]->buf);
        // The first fragment settles the object for the others; `headers` has its full size
        // already, so the pointer to its first entry holds. In contrast to receive, one damaged
        // fragment ends the call, since all k + m have to be rewritten.
        if (auto damage = check_header(g_, bytes, views[size_t(d)]->len, context, what, d ? &headers[0] : nullptr, headers[size_t(d)])) {
            damage->position = d;
            raise_damaged(*damage, context + ": " + damage->why);
        }
        if (headers[size_t(d)].index != uint32_t(d))
            raise(errors.parameter, context + ": " + what + " holds the fragment of index " +
                                        std::to_string(headers[size_t(d)].index) +
                                        "; pass the k + m fragments in index order");
        pieces.push_back(static_cast<char *>(views[size_t(d)]->buf) + kHeaderBytes);
    }
    const int64_t length = int64_t(headers[0].length), n = input->len;
    // Written as a subtraction so that the test cannot overflow; it comes after offset <= length,
    // which keeps the difference from going negative. With 100 bytes and offset 90, up to 10 bytes
    // fit.
    if (offset < 0 || offset > length || n > length - offset)
        raise(errors.parameter, context + ": bytes [" + std::to_string(offset) + ", " + std::to_string(offset + n) +
                                    ") must lie within the object's " + std::to_string(length) +
                                    " bytes (an update keeps its length)");
    // Nothing to change, so the headers and the object id stay as they are. An empty object always
    // leaves here, before the divisions by the piece size.
    if (n == 0) return;
    const int64_t size = piece_bytes(length, g_.k, g_.w, g_.packetsize), stripe = g_.stripe();
    std::vector<PlanHandle> plans(static_cast<size_t>(g_.k));
    // Only the pieces touched get a plan. They are fetched here because building one can raise,
    // which needs the GIL; the loop below repeats the same bounds.
    for (int j = int(offset / size); j < g_.k && int64_t(j) * size < offset + n; ++j) plans[size_t(j)] = update_plan(j);
    std::vector<uint32_t> crcs;
    for (const FragmentHeader &h : headers) crcs.push_back(h.piece_crc);
    int status = VASKEL_OK;
    {
        py::gil_scoped_release nogil;
        const char *in = static_cast<const char *>(input->buf);
        std::vector<char> delta;
        std::vector<char *> coding(pieces.begin() + g_.k, pieces.end());
        std::vector<uint32_t> before(static_cast<size_t>(g_.m));
        // A piece's CRC changes by the CRC of the change alone, carried
        // through the bytes after it: CRC32C is linear.
        auto changed = [](uint32_t crc, uint32_t old_bytes, uint32_t new_bytes, int64_t after) {
            // Both runs have the same length, so XOR cancels the constant parts of the two CRCs
            // and leaves the effect of the changed bits. Combining with 0 then moves that effect
            // past `after` further bytes.
            return crc ^ crc32c_combine(old_bytes ^ new_bytes, 0, after);
        };
        for (int j = int(offset / size); j < g_.k && int64_t(j) * size < offset + n && status == VASKEL_OK; ++j) {
            const int64_t lo = std::max(offset, int64_t(j) * size), hi = std::min(offset + n, int64_t(j + 1) * size);
            const int64_t from = lo - int64_t(j) * size, count = hi - lo;
            char *piece = pieces[size_t(j)] + from;
            const char *written = in + (lo - offset);
            delta.resize(size_t(count));
            // The change is old XOR new, so it must be taken while the piece still holds the old
            // bytes.
            for (int64_t b = 0; b < count; ++b) delta[size_t(b)] = char(piece[b] ^ written[b]);
            // The coding bytes the update rewrites: the stripes it touches.
            const int64_t c0 = from / stripe * stripe, c1 = (from + count + stripe - 1) / stripe * stripe;
            // Taken before the run, which overwrites these bytes. With a stripe of 1024, 100 bytes
            // at 1500 touch [1024, 2048) of each coding piece; in a piece of 8192 bytes 6144
            // follow that range, while 6592 follow the data change.
            for (int i = 0; i < g_.m; ++i) before[size_t(i)] = vaskel_tool::crc32c(coding[size_t(i)] + c0, c1 - c0);
            status = vaskel_plan_run_update(plans[size_t(j)].get(), delta.data(), coding.data(), size, from, count,
                                            threads_asked);
            if (status != VASKEL_OK) break;
            for (int i = 0; i < g_.m; ++i)
                crcs[size_t(g_.k + i)] = changed(crcs[size_t(g_.k + i)], before[size_t(i)],
                                                 vaskel_tool::crc32c(coding[size_t(i)] + c0, c1 - c0), size - c1);
            // The data is overwritten after its coding has been updated, and the old CRC is read
            // before the copy destroys what it covers.
            const uint32_t old_crc = vaskel_tool::crc32c(piece, count);
            std::memcpy(piece, written, size_t(count));
            crcs[size_t(j)] = changed(crcs[size_t(j)], old_crc, vaskel_tool::crc32c(piece, count), size - from - count);
        }
    }
    check_status(status, context + " (" + g_.text() + ")");
    // Every fragment names the object anew: one left from before the update
    // is another object's, never mixed with the new ones.
    const uint64_t id = object_id(crcs, g_.k);
    for (int d = 0; d < devices; ++d) {
        FragmentHeader h = headers[size_t(d)];
        h.object_id = id;
        h.piece_crc = crcs[size_t(d)];
        write_header(h, static_cast<unsigned char *>(views[size_t(d)]->buf));
    }
}

// Returns the wanted fragments in the order asked for. Present ones are copied, missing data is
// decoded, and missing coding is encoded from the complete data, so a lost coding piece may first
// need lost data that nobody asked for.
py::list Codec::reconstruct(py::handle fragments, py::handle indexes) const
{
    const std::vector<int> wanted = device_ids(g_, indexes, "indexes", "Codec.reconstruct");
    const Received r = receive(g_, fragments, "reconstruct");
    const int64_t size = r.piece_size;
    std::vector<int> lost_data, coding_used, coding_wanted;
    pick_sources(g_, r, lost_data, coding_used);
    std::map<int, py::bytes> rebuilt;
    // Only absent pieces get a new object, with space for the header in front. An empty map means
    // there is nothing to compute, and neither plan is made.
    for (int id : wanted)
        if (!r.fragment[size_t(id)]) {
            rebuilt.emplace(id, new_bytes(kHeaderBytes + size));
            if (id >= g_.k) coding_wanted.push_back(id);
        }
    // Data is rebuilt when a wanted piece is missing: into its fragment when
    // it is wanted, into scratch when only the coding needs it.
    const bool rebuild = !rebuilt.empty() && !lost_data.empty();
    const PlanHandle decoder = rebuild ? decode_plan(lost_data, coding_used) : nullptr;
    const PlanHandle encoder = coding_wanted.empty() ? nullptr : encode_plan(coding_wanted);
    std::vector<char *> data_ptrs, used_ptrs, wanted_ptrs;
    std::vector<std::unique_ptr<char[]>> scratch;
    // A null pointer is stored only when a data piece is lost and nothing has to be rebuilt; then
    // no plan runs and it is not read.
    for (int j = 0; j < g_.k; ++j) {
        if (r.fragment[size_t(j)])
            data_ptrs.push_back(const_cast<char *>(reinterpret_cast<const char *>(r.piece(j))));
        else if (auto it = rebuilt.find(j); it != rebuilt.end())
            data_ptrs.push_back(reinterpret_cast<char *>(bytes_of(it->second)) + kHeaderBytes);
        else if (rebuild) {
            // Each block is allocated on its own, so the pointers already handed out stay valid
            // while the vector grows.
            scratch.emplace_back(new char[size_t(size)]);
            data_ptrs.push_back(scratch.back().get());
        } else
            data_ptrs.push_back(nullptr);
    }
    for (int id : coding_used) used_ptrs.push_back(const_cast<char *>(reinterpret_cast<const char *>(r.piece(id))));
    for (int id : coding_wanted) wanted_ptrs.push_back(reinterpret_cast<char *>(bytes_of(rebuilt.at(id))) + kHeaderBytes);
    int status = VASKEL_OK;
    std::map<int, uint32_t> crcs;
    {
        py::gil_scoped_release nogil;
        // Decoding has to come first: the encoder reads the data pieces that it fills in.
        if (decoder) status = vaskel_plan_run(decoder.get(), data_ptrs.data(), used_ptrs.data(), size);
        if (encoder && status == VASKEL_OK)
            status = vaskel_plan_run(encoder.get(), data_ptrs.data(), wanted_ptrs.data(), size);
        // Bound by reference, because copying a bytes handle would change its reference count
        // without the GIL.
        for (auto &[id, bytes] : rebuilt) crcs[id] = vaskel_tool::crc32c(bytes_of(bytes) + kHeaderBytes, size);
    }
    check_status(status, "Codec.reconstruct (" + g_.text() + ")");
    py::list out;
    for (int id : wanted) {
        if (r.fragment[size_t(id)]) {
            // Copied as received, header included; check_header has made sure that the fragment
            // has exactly this length.
            out.append(py::bytes(reinterpret_cast<const char *>(r.fragment[size_t(id)]), size_t(kHeaderBytes + size)));
            continue;
        }
        // Geometry, length and object id are the same for all fragments of the object. Index and
        // piece CRC are not, and must be replaced before the header is written.
        FragmentHeader h = r.header;
        h.index = uint32_t(id);
        h.piece_crc = crcs.at(id);
        write_header(h, bytes_of(rebuilt.at(id)));
        out.append(rebuilt.at(id));
    }
    return out;
}

}  // namespace vaskel_python
