#include "codec.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "buffers.h"
#include "checksums.h"
#include "device_placement.h"
#include "errors.h"
#include "fragment.h"
#include "threads.h"

namespace vaskel_python {
namespace {

// Bytes of each piece coded at a time: the k + m slices of one block stay
// in L2 from the copy through the plan to the CRCs, so the data is read
// from memory once.
constexpr int64_t kBlockBytes = 64 * 1024;
// Data bytes a thread of an encode, or a thread of decode's checks, at least.
constexpr int64_t kBytesPerThread = int64_t(4) << 20;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it, and the pages fault in as usual
#endif

// madvise on the whole `alignment`-sized units inside [bytes, bytes + size).
void advise_interior(char *bytes, int64_t size, uintptr_t alignment, int advice)
{
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(bytes) + alignment - 1) & ~(alignment - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(bytes) + uintptr_t(size)) & ~(alignment - 1);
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
    if (size >= (int64_t(1) << 20)) advise_interior(bytes, size, uintptr_t(sysconf(_SC_PAGESIZE)), MADV_POPULATE_WRITE);
}

py::bytes new_bytes(int64_t size)
{
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size));
    if (bytes == nullptr) throw py::error_already_set();
    prefer_huge_pages(PyBytes_AS_STRING(bytes), size);
    return py::reinterpret_steal<py::bytes>(bytes);
}

// memcpy in slices short enough for its vector loop: above a few KiB it
// turns to rep movsb, which on AMD's Zen is at half speed for the
// misaligned pieces of fragments (8 bytes past a 16-byte boundary).
void copy(char *to, const char *from, int64_t n)
{
    constexpr int64_t kSlice = 2048;
    for (int64_t at = 0; at < n; at += kSlice) std::memcpy(to + at, from + at, size_t(std::min(kSlice, n - at)));
}

int checked_threads(long long threads, const std::string &context)
{
    if (threads < 0 || threads > INT_MAX) raise(errors.parameter, context + ": " + std::to_string(threads) + " threads");
    return int(threads);
}

unsigned char *bytes_of(const py::bytes &bytes) { return reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(bytes.ptr())); }

std::string hex64(uint64_t v)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Two CRC32Cs over the pieces' CRCs: the same for every fragment of one
// object, and (all but surely) different for any other data.
uint64_t object_id(const std::vector<uint32_t> &crcs, int k)
{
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
    std::vector<View> views;
    std::vector<const unsigned char *> fragment;  // by index: its first byte, or null
    FragmentHeader header;                        // of the object
    int64_t piece_size = 0;
    int present = 0;

    const unsigned char *piece(int index) const { return fragment[size_t(index)] + kHeaderBytes; }
};

Received receive(const Geometry &g, py::handle fragments, const char *call)
{
    const std::string context = std::string("Codec.") + call;
    if (!PySequence_Check(fragments.ptr()) && !PyIter_Check(fragments.ptr()))
        raise(errors.parameter, context + ": fragments is " + type_name(fragments) + ", not a list of fragments");
    Received r;
    r.fragment.assign(size_t(g.k) + size_t(g.m), nullptr);
    struct Candidate {
        const unsigned char *bytes;
        FragmentHeader header;
        uint32_t crc = 0;
    };
    std::vector<Candidate> candidates;
    for (py::handle item : py::reinterpret_borrow<py::iterable>(fragments)) {
        const std::string what = context + ": fragment " + std::to_string(candidates.size());
        View view = contiguous_view(item, false, what);
        const auto *bytes = static_cast<const unsigned char *>(view->buf);
        const int64_t length = view->len;
        if (length < kHeaderBytes)
            raise(errors.damaged, what + " has " + std::to_string(length) + " bytes, fewer than a fragment's " +
                                      std::to_string(kHeaderBytes) + "-byte header: truncated");
        FragmentHeader h;
        switch (read_header(bytes, h)) {
        case HeaderStatus::not_a_fragment: raise(errors.damaged, what + " is not a vaskel fragment (no VSKF at its start)");
        case HeaderStatus::other_version:
            raise(errors.error, what + " is of another fragment format version; this vaskel reads version " +
                                    std::to_string(kFragmentVersion));
        case HeaderStatus::damaged: raise(errors.damaged, what + " has a damaged header: it fails its CRC32C");
        case HeaderStatus::ok: break;
        }
        const Geometry made{int(h.k), int(h.m), int(h.w), int(h.packetsize)};
        if (h.k != uint32_t(g.k) || h.m != uint32_t(g.m) || h.w != uint32_t(g.w) || h.packetsize != uint32_t(g.packetsize))
            raise(errors.foreign, what + " was made by a codec of " + made.text() + ", not this codec's " + g.text());
        if (h.index >= uint32_t(g.k + g.m))
            raise(errors.damaged, what + " names index " + std::to_string(h.index) + ", beyond the k + m pieces");
        if (candidates.empty()) {
            r.header = h;
            r.piece_size = h.length > uint64_t(INT64_MAX) ? INT64_MAX : piece_bytes(int64_t(h.length), g.k, g.w, g.packetsize);
        } else if (h.object_id != r.header.object_id || h.length != r.header.length) {
            raise(errors.foreign, what + " belongs to another object (id " + hex64(h.object_id) + ", " +
                                      std::to_string(h.length) + " bytes) than fragment 0 (id " +
                                      hex64(r.header.object_id) + ", " + std::to_string(r.header.length) + " bytes)");
        }
        if (length - kHeaderBytes != r.piece_size)
            raise(errors.damaged, what + " (index " + std::to_string(h.index) + ") holds " +
                                      std::to_string(length - kHeaderBytes) + " bytes of its piece, not the " +
                                      std::to_string(r.piece_size) + " of an object of " + std::to_string(h.length) +
                                      " bytes: truncated or extended");
        candidates.push_back({bytes, h});
        r.views.push_back(std::move(view));
    }
    if (candidates.empty()) raise(errors.losses, context + ": no fragments");
    {
        py::gil_scoped_release nogil;
        const int64_t bytes = r.piece_size * int64_t(candidates.size());
        const int jobs = int(std::min<int64_t>(threads_for(0, bytes, kBytesPerThread), int64_t(candidates.size())));
        run_jobs(jobs, [&](int job) {
            for (size_t n = size_t(job); n < candidates.size(); n += size_t(jobs))
                candidates[n].crc = vaskel_tool::crc32c(candidates[n].bytes + kHeaderBytes, r.piece_size);
        });
    }
    std::string damaged;
    for (size_t n = 0; n < candidates.size(); ++n) {
        const Candidate &c = candidates[n];
        if (c.crc != c.header.piece_crc) {
            damaged += (damaged.empty() ? "" : ", ") + std::string("fragment ") + std::to_string(n) + " (index " +
                       std::to_string(c.header.index) + ")";
            continue;
        }
        const unsigned char *&slot = r.fragment[c.header.index];
        if (slot == nullptr) {
            slot = c.bytes;
            ++r.present;
        }
    }
    if (!damaged.empty()) raise(errors.damaged, context + ": " + damaged + " fails the CRC32C of its piece");
    if (r.present < g.k) {
        std::string have;
        for (int i = 0; i < g.k + g.m; ++i)
            if (r.fragment[size_t(i)]) have += (have.empty() ? "" : " ") + std::to_string(i);
        raise(errors.losses, context + ": " + std::to_string(r.present) + " distinct pieces (indexes " + have +
                                 ") of the k + m " + std::to_string(g.k + g.m) + "; decoding needs k " +
                                 std::to_string(g.k));
    }
    return r;
}

// The data devices that are absent, and as many present coding devices
// (the first ones) to rebuild them from.
void pick_sources(const Geometry &g, const Received &r, std::vector<int> &lost_data, std::vector<int> &coding_used)
{
    for (int j = 0; j < g.k; ++j)
        if (!r.fragment[size_t(j)]) lost_data.push_back(j);
    for (int i = g.k; i < g.k + g.m && coding_used.size() < lost_data.size(); ++i)
        if (r.fragment[size_t(i)]) coding_used.push_back(i);
}

}  // namespace

Codec::Codec(long long k, long long m, long long w, long long packetsize) : g_(make_geometry(k, m, w, packetsize))
{
    const std::string context = "Codec(" + g_.text() + ")";
    bitmatrix_ = bitmatrix_of(g_, py::none(), context);
    vaskel_plan *plan = nullptr;
    check_status(vaskel_plan_encode(&plan, g_.k, g_.m, g_.w, bitmatrix_.data(), g_.packetsize), context);
    encoder_ = adopt(plan);
}

int64_t Codec::fragment_size(long long length) const
{
    if (length < 0) raise(errors.parameter, "Codec.fragment_size: a length of " + std::to_string(length) + " bytes");
    return kHeaderBytes + piece_bytes(length, g_.k, g_.w, g_.packetsize);
}

std::vector<int> Codec::coding_rows(const std::vector<int> &coding_ids) const
{
    const size_t row = size_t(g_.k) * size_t(g_.w) * size_t(g_.w);  // the w bit-rows of one coding device
    std::vector<int> rows;
    rows.reserve(row * coding_ids.size());
    for (int id : coding_ids) {
        const auto first = bitmatrix_.begin() + std::ptrdiff_t(size_t(id - g_.k) * row);
        rows.insert(rows.end(), first, first + std::ptrdiff_t(row));
    }
    return rows;
}

PlanHandle Codec::decode_plan(const std::vector<int> &lost_data, const std::vector<int> &coding_used) const
{
    std::vector<int> key = lost_data;
    key.push_back(-1);
    key.insert(key.end(), coding_used.begin(), coding_used.end());
    const std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = plans_.find(key); found != plans_.end()) return found->second;
    // The code cut down to the coding devices at hand is the same code on
    // them: every one of its coding devices is there, so only data is rebuilt.
    const std::vector<int> rows = coding_rows(coding_used);
    std::vector<int> erasures = lost_data;
    erasures.push_back(-1);
    vaskel_plan *plan = nullptr;
    check_status(vaskel_plan_decode(&plan, g_.k, int(coding_used.size()), g_.w, rows.data(), erasures.data(), g_.packetsize),
                 "Codec.decode (" + g_.text() + ")");
    if (plans_.size() >= 64) plans_.clear();
    return plans_[key] = adopt(plan);
}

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

int Codec::code_span(const char *in, int64_t length, int64_t size, const std::vector<char *> &pieces, int64_t first,
                     int64_t last, bool fresh, std::vector<uint32_t> &crcs) const
{
    const int devices = g_.k + g_.m;
    crcs.assign(size_t(devices), 0);
    if (fresh)
        for (char *piece : pieces) populate_fresh(piece + first, last - first);
    const int64_t block = std::max(g_.stripe(), kBlockBytes / g_.stripe() * g_.stripe());
    std::vector<char *> data_ptrs(size_t(g_.k)), coding_ptrs(size_t(g_.m));
    for (int64_t at = first; at < last; at += block) {
        const int64_t n = std::min(block, last - at);
        for (int j = 0; j < g_.k; ++j) {
            // Piece j holds input bytes [j*size, (j+1)*size), zeros past the end.
            const int64_t from = int64_t(j) * size + at;
            const int64_t copied = std::clamp<int64_t>(length - from, 0, n);
            char *to = pieces[size_t(j)] + at;
            copy(to, in + from, copied);
            if (copied < n) std::memset(to + copied, 0, size_t(n - copied));
            data_ptrs[size_t(j)] = to;
        }
        for (int i = 0; i < g_.m; ++i) coding_ptrs[size_t(i)] = pieces[size_t(g_.k + i)] + at;
        if (int status = vaskel_plan_run_threads(encoder_.get(), data_ptrs.data(), coding_ptrs.data(), n, 1))
            return status;
        for (int d = 0; d < devices; ++d) crcs[size_t(d)] = vaskel_tool::crc32c(pieces[size_t(d)] + at, n, crcs[size_t(d)]);
    }
    return VASKEL_OK;
}

int Codec::code_fragments(const char *in, int64_t length, const std::vector<unsigned char *> &fragments, int threads,
                          bool fresh) const
{
    const int64_t size = piece_bytes(length, g_.k, g_.w, g_.packetsize);
    const int devices = g_.k + g_.m;
    std::vector<char *> pieces;
    for (unsigned char *f : fragments) pieces.push_back(reinterpret_cast<char *>(f) + kHeaderBytes);
    // Spans of whole stripes of every piece, one a thread; their CRCs are
    // joined in order.
    const int64_t stripes = size / g_.stripe();
    const int spans = int(std::min<int64_t>(threads_for(threads, length, kBytesPerThread), std::max<int64_t>(stripes, 1)));
    std::vector<std::vector<uint32_t>> span_crcs(static_cast<size_t>(spans));
    std::vector<int> statuses(static_cast<size_t>(spans), VASKEL_OK);
    auto bound = [&](int span) { return stripes * span / spans * g_.stripe(); };
    run_jobs(spans, [&](int span) {
        try {
            statuses[size_t(span)] = code_span(in, length, size, pieces, bound(span), bound(span + 1), fresh,
                                               span_crcs[size_t(span)]);
        } catch (const std::bad_alloc &) {
            statuses[size_t(span)] = VASKEL_ERR_MEMORY;
        }
    });
    for (int status : statuses)
        if (status != VASKEL_OK) return status;
    std::vector<uint32_t> crcs = span_crcs[0];
    for (int span = 1; span < spans; ++span)
        for (int d = 0; d < devices; ++d)
            crcs[size_t(d)] = crc32c_combine(crcs[size_t(d)], span_crcs[size_t(span)][size_t(d)], bound(span + 1) - bound(span));
    FragmentHeader h{uint32_t(g_.k), uint32_t(g_.m), uint32_t(g_.w), uint32_t(g_.packetsize), uint64_t(length),
                     object_id(crcs, g_.k)};
    for (int d = 0; d < devices; ++d) {
        h.index = uint32_t(d);
        h.piece_crc = crcs[size_t(d)];
        write_header(h, fragments[size_t(d)]);
    }
    return VASKEL_OK;
}

py::list Codec::encode(py::handle data, long long threads) const
{
    View input = contiguous_view(data, false, "Codec.encode: data");
    const int64_t length = input->len;
    std::vector<py::bytes> fragments;
    std::vector<unsigned char *> out;
    for (int d = 0; d < g_.k + g_.m; ++d) {
        fragments.push_back(new_bytes(fragment_size(length)));
        out.push_back(bytes_of(fragments.back()));
    }
    const int threads_asked = checked_threads(threads, "Codec.encode");
    int status;
    {
        py::gil_scoped_release nogil;
        status = code_fragments(static_cast<const char *>(input->buf), length, out, threads_asked, true);
    }
    check_status(status, "Codec.encode (" + g_.text() + ")");
    py::list list;
    for (const py::bytes &f : fragments) list.append(f);
    return list;
}

void Codec::encode_into(py::handle data, py::handle fragments, long long threads) const
{
    const std::string context = "Codec.encode_into";
    View input = contiguous_view(data, false, context + ": data");
    const int64_t length = input->len;
    const int64_t size = fragment_size(length);
    if (!PySequence_Check(fragments.ptr()) || PyObject_CheckBuffer(fragments.ptr()))
        raise(errors.parameter, context + ": fragments is " + type_name(fragments) + ", not a list of k + m buffers");
    const py::sequence given = py::reinterpret_borrow<py::sequence>(fragments);
    if (int64_t(given.size()) != g_.k + g_.m)
        raise(errors.parameter, context + ": " + std::to_string(given.size()) + " buffers for the k + m " +
                                    std::to_string(g_.k + g_.m) + " fragments");
    std::vector<View> views;
    std::vector<unsigned char *> out;
    for (size_t d = 0; d < given.size(); ++d) {
        const std::string what = context + ": fragments[" + std::to_string(d) + "]";
        views.push_back(contiguous_view(given[d], true, what));
        if (views.back()->len != size)
            raise(errors.parameter, what + " has " + std::to_string(views.back()->len) + " bytes; a fragment of " +
                                        std::to_string(length) + " bytes of data has " + std::to_string(size));
        out.push_back(static_cast<unsigned char *>(views.back()->buf));
    }
    std::vector<std::pair<const unsigned char *, int64_t>> spans = {{static_cast<const unsigned char *>(input->buf), length}};
    for (unsigned char *f : out) spans.push_back({f, size});
    for (size_t a = 1; a < spans.size(); ++a)
        for (size_t b = 0; b < spans.size(); ++b)
            if (a != b && spans[a].first < spans[b].first + spans[b].second && spans[b].first < spans[a].first + spans[a].second)
                raise(errors.parameter, context + ": fragments[" + std::to_string(a - 1) + "] overlaps " +
                                            (b == 0 ? std::string("the data") : "fragments[" + std::to_string(b - 1) + "]"));
    const int threads_asked = checked_threads(threads, context);
    int status;
    {
        py::gil_scoped_release nogil;
        status = code_fragments(static_cast<const char *>(input->buf), length, out, threads_asked, false);
    }
    check_status(status, context + " (" + g_.text() + ")");
}

py::bytes Codec::decode(py::handle fragments) const
{
    const Received r = receive(g_, fragments, "decode");
    const int64_t size = r.piece_size;
    std::vector<int> lost_data, coding_used;
    pick_sources(g_, r, lost_data, coding_used);
    const PlanHandle plan = lost_data.empty() ? nullptr : decode_plan(lost_data, coding_used);
    PyObject *out = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size * g_.k));
    if (out == nullptr) throw py::error_already_set();
    char *o = PyBytes_AS_STRING(out);
    int status = VASKEL_OK;
    {
        py::gil_scoped_release nogil;
        std::vector<char *> data_ptrs, coding_ptrs;
        for (int j = 0; j < g_.k; ++j) {
            data_ptrs.push_back(o + int64_t(j) * size);
            if (r.fragment[size_t(j)]) std::memcpy(data_ptrs.back(), r.piece(j), size_t(size));
        }
        for (int id : coding_used) coding_ptrs.push_back(const_cast<char *>(reinterpret_cast<const char *>(r.piece(id))));
        if (plan) status = vaskel_plan_run(plan.get(), data_ptrs.data(), coding_ptrs.data(), size);
    }
    if (status != VASKEL_OK) {
        Py_DECREF(out);
        check_status(status, "Codec.decode (" + g_.text() + ")");
    }
    if (int64_t(r.header.length) != size * g_.k && _PyBytes_Resize(&out, Py_ssize_t(r.header.length)) != 0)
        throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(out);
}

py::list Codec::reconstruct(py::handle fragments, py::handle indexes) const
{
    const std::vector<int> wanted = device_ids(g_, indexes, "indexes", "Codec.reconstruct");
    const Received r = receive(g_, fragments, "reconstruct");
    const int64_t size = r.piece_size;
    std::vector<int> lost_data, coding_used, coding_wanted;
    pick_sources(g_, r, lost_data, coding_used);
    std::map<int, py::bytes> rebuilt;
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
    for (int j = 0; j < g_.k; ++j) {
        if (r.fragment[size_t(j)])
            data_ptrs.push_back(const_cast<char *>(reinterpret_cast<const char *>(r.piece(j))));
        else if (auto it = rebuilt.find(j); it != rebuilt.end())
            data_ptrs.push_back(reinterpret_cast<char *>(bytes_of(it->second)) + kHeaderBytes);
        else if (rebuild) {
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
        if (decoder) status = vaskel_plan_run(decoder.get(), data_ptrs.data(), used_ptrs.data(), size);
        if (encoder && status == VASKEL_OK)
            status = vaskel_plan_run(encoder.get(), data_ptrs.data(), wanted_ptrs.data(), size);
        for (auto &[id, bytes] : rebuilt) crcs[id] = vaskel_tool::crc32c(bytes_of(bytes) + kHeaderBytes, size);
    }
    check_status(status, "Codec.reconstruct (" + g_.text() + ")");
    py::list out;
    for (int id : wanted) {
        if (r.fragment[size_t(id)]) {
            out.append(py::bytes(reinterpret_cast<const char *>(r.fragment[size_t(id)]), size_t(kHeaderBytes + size)));
            continue;
        }
        FragmentHeader h = r.header;
        h.index = uint32_t(id);
        h.piece_crc = crcs.at(id);
        write_header(h, bytes_of(rebuilt.at(id)));
        out.append(rebuilt.at(id));
    }
    return out;
}

}  // namespace vaskel_python
