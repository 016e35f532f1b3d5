// vaskel._vaskel: the C API for Python. Plans code the caller's buffers in
// place; Codec codes bytes into fragments. Every call that runs the engine
// lets the GIL go while it runs, so threads code at once.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "buffers.h"
#include "coding_files.h"
#include "codec.h"
#include "errors.h"
#include "fragment.h"
#include "geometry.h"
#include "threads.h"

namespace py = pybind11;
using namespace vaskel_python;

namespace {

// One engine plan for Python, of one of three kinds: decoding_ marks a decode plan, a device_ of 0
// or more an update plan, and neither an encode plan. The factories fill a Plan in step by step
// and return it only at the end of their checks. After that run and run_update are const and
// change no member, so threads can share a plan. run serves encode and decode plans, run_update
// serves update plans, and each refuses the other's before it looks at a buffer.
class Plan {
public:
    static Plan encode(long long k, long long m, long long w, long long packetsize, py::handle bitmatrix)
    {
        Plan p;
        const std::string context = call_text("Plan.encode", k, m, w, packetsize);
        // The Cauchy bitmatrix used for None needs k + m <= 2^w, so FieldRule::refuse goes with
        // it; with w 8 that allows 256 devices in all. A caller's own bitmatrix goes with
        // FieldRule::none.
        p.g_ = make_geometry(k, m, w, packetsize, context, false, bitmatrix.is_none() ? FieldRule::refuse : FieldRule::none);
        const std::vector<int> bits = bitmatrix_of(p.g_, bitmatrix, context);
        vaskel_plan *plan = nullptr;
        // The status is looked at before adopt takes the raw pointer, so a refused plan is not
        // wrapped in a handle.
        check_status(vaskel_plan_encode(&plan, p.g_.k, p.g_.m, p.g_.w, bits.data(), p.g_.packetsize), context);
        p.plan_ = adopt(plan);
        return p;
    }

    // Goes the way of encode, but also keeps the lost devices in erasures_, from which run learns
    // which rows are written. Nothing here compares the bitmatrix with the one used to encode, so
    // the caller must pass the same one.
    static Plan decode(long long k, long long m, long long w, long long packetsize, py::handle erasures,
                       py::handle bitmatrix)
    {
        Plan p;
        const std::string context = call_text("Plan.decode", k, m, w, packetsize);
        p.g_ = make_geometry(k, m, w, packetsize, context, true, bitmatrix.is_none() ? FieldRule::refuse : FieldRule::none);
        const std::vector<int> bits = bitmatrix_of(p.g_, bitmatrix, context);
        p.erasures_ = device_ids(p.g_, erasures, "erasures", context);
        // With m 2, a list of three lost devices raises errors.losses here, before the engine is
        // asked for a plan.
        if (int64_t(p.erasures_.size()) > p.g_.m)
            raise(errors.losses, context + ": " + std::to_string(p.erasures_.size()) + " devices are lost; m " +
                                     std::to_string(p.g_.m) + " rebuilds at most " + std::to_string(p.g_.m));
        // The C call finds the end of its list by a -1, so erasures 1 and 4 go in as 1, 4, -1. The
        // -1 goes on a copy, because run uses each entry of erasures_ as an index and repr prints
        // them all.
        std::vector<int> list = p.erasures_;
        list.push_back(-1);
        vaskel_plan *plan = nullptr;
        check_status(vaskel_plan_decode(&plan, p.g_.k, p.g_.m, p.g_.w, bits.data(), list.data(), p.g_.packetsize),
                     context);
        p.plan_ = adopt(plan);
        p.decoding_ = true;
        return p;
    }

    static Plan update(long long k, long long m, long long w, long long packetsize, long long device,
                       py::handle bitmatrix)
    {
        Plan p;
        const std::string context = call_text("Plan.update", k, m, w, packetsize);
        p.g_ = make_geometry(k, m, w, packetsize, context, false, bitmatrix.is_none() ? FieldRule::refuse : FieldRule::none);
        // Tested as long long, before the casts to int below: 2^32 cast first could come out as 0
        // and pass for a device.
        if (device < 0 || device >= k)
            raise(errors.parameter, context + ": device (" + std::to_string(device) +
                                        ") must be a data device, 0 to k - 1 (" + std::to_string(k - 1) + ")");
        const std::vector<int> bits = bitmatrix_of(p.g_, bitmatrix, context);
        vaskel_plan *plan = nullptr;
        check_status(vaskel_plan_update(&plan, p.g_.k, p.g_.m, p.g_.w, bits.data(), int(device), p.g_.packetsize),
                     context);
        p.plan_ = adopt(plan);
        p.device_ = int(device);
        return p;
    }

    // Checks the whole request while the GIL is held, then makes one engine call without it. The
    // coding rows are changed in place and only by that call, so a failed check leaves them as
    // they were. The rows must be whole stripes, but offset and the length of delta need not be.
    void run_update(py::handle delta, py::handle coding, long long offset, long long threads) const
    {
        const std::string context = "Plan.run_update";
        if (device_ < 0) raise(errors.parameter, context + ": the plan is no update plan (Plan.update makes one)");
        checked_threads(threads, context);
        // Declared outside the block that lets the GIL go, so the buffer is given up only after
        // the engine is done and the GIL is held again, which releasing a Python buffer needs.
        View d = contiguous_view(delta, false, context + ": delta");
        const Rows c = take_rows(coding, g_.m, "Plan.run_update: coding", std::vector<bool>(size_t(g_.m), true));
        // With w 8 and packetsize 256 a stripe is 2048 bytes, so rows of 4096 bytes pass, as do
        // empty ones, and rows of 3000 raise.
        if (c.size % g_.stripe() != 0)
            raise(errors.parameter, context + ": rows of " + std::to_string(c.size) +
                                        " bytes are not a whole number of stripes of w * packetsize = " +
                                        std::to_string(g_.stripe()) + " bytes");
        // offset is first held to 0 to c.size, so c.size - offset is not negative when the length
        // is compared with it. In rows of 4096 bytes, offset 4000 leaves room for 96 bytes, and
        // offset 4096 for an empty delta only.
        if (offset < 0 || offset > c.size || d->len > c.size - offset)
            raise(errors.parameter, context + ": bytes [" + std::to_string(offset) + ", " +
                                        std::to_string(offset + d->len) + ") must lie within the devices' " +
                                        std::to_string(c.size) + " bytes");
        const char *from = static_cast<const char *>(d->buf);
        // The engine reads delta while it changes the coding rows, so no row may share bytes with
        // delta or with another row: a shared byte could change before it is read, or take the
        // changes of two rows.
        for (int i = 0; i < g_.m; ++i) {
            const char *row = c.pointers[size_t(i)];
            // Two ranges meet when each starts before the other ends, so a delta that ends exactly
            // where a row starts passes. An empty delta has no bytes to share and passes wherever
            // it points.
            if (d->len > 0 && from < row + c.size && row < from + d->len)
                raise(errors.parameter, context + ": the delta overlaps coding[" + std::to_string(i) + "]");
            // Looking at the earlier rows alone compares each pair once. One buffer given as both
            // coding[0] and coding[2] is caught at i 2, j 0.
            for (int j = 0; j < i; ++j)
                if (c.size > 0 && row < c.pointers[size_t(j)] + c.size && c.pointers[size_t(j)] < row + c.size)
                    raise(errors.parameter, context + ": coding[" + std::to_string(i) + "] overlaps coding[" +
                                                std::to_string(j) + "]");
        }
        // Declared outside the block so that check_status runs once the GIL is back: raising a
        // Python error needs it. Inside the block no Python object may be touched, only the raw
        // pointers and sizes taken above.
        int status;
        {
            py::gil_scoped_release nogil;
            status = vaskel_plan_run_update(plan_.get(), from, const_cast<char **>(c.pointers.data()), c.size, offset,
                                            d->len, int(threads));
        }
        check_status(status, "Plan.run_update (" + g_.text() + ")");
    }

    // Takes all k + m devices for an encode and a decode alike, the lost ones as buffers to fill.
    // The two differ here only in which rows count as written, which is settled first because both
    // take_rows and refuse_overlaps depend on it.
    void run(py::handle data, py::handle coding, long long threads) const
    {
        if (device_ >= 0) raise(errors.parameter, "Plan.run: the plan is an update plan: run_update runs it");
        checked_threads(threads, "Plan.run");
        const int devices = g_.k + g_.m;
        // One flag per device id, data devices first. With k 4 and m 2, an encode ends up with 0 0
        // 0 0 1 1, and a decode of erasures 1 and 4 with 0 1 0 0 1 0, where device 4 is coding row
        // 0.
        std::vector<bool> written(size_t(devices), !decoding_);
        if (decoding_) {
            std::fill(written.begin(), written.end(), false);
            for (int id : erasures_) written[size_t(id)] = true;
        } else {
            std::fill(written.begin(), written.begin() + g_.k, false);
        }
        // The flags are split at k to match the two arguments, so bytes objects serve for rows
        // that are read, and only rows that are written must be writable.
        const Rows d = take_rows(data, g_.k, "Plan.run: data", std::vector<bool>(written.begin(), written.begin() + g_.k));
        const Rows c = take_rows(coding, g_.m, "Plan.run: coding", std::vector<bool>(written.begin() + g_.k, written.end()));
        // The engine gets one size for all devices, d.size, so shorter coding rows would be run
        // over at their end.
        if (d.size != c.size)
            raise(errors.parameter, "Plan.run: data rows have " + std::to_string(d.size) + " bytes, coding rows " +
                                        std::to_string(c.size) + ": every device has the same size");
        // Each device gives w whole packets to a stripe, so a size that leaves part of a stripe
        // over is refused; size 0 passes.
        if (d.size % g_.stripe() != 0)
            raise(errors.parameter, "Plan.run: rows of " + std::to_string(d.size) +
                                        " bytes are not a whole number of stripes of w * packetsize = " +
                                        std::to_string(g_.stripe()) + " bytes");
        refuse_overlaps(d, c, written);
        int status;
        {
            py::gil_scoped_release nogil;
            status = vaskel_plan_run_threads(plan_.get(), const_cast<char **>(d.pointers.data()),
                                             const_cast<char **>(c.pointers.data()), d.size, int(threads));
        }
        check_status(status, "Plan.run (" + g_.text() + ")");
    }

    // Gives, for example, vaskel.Plan.decode(k=4, m=2, w=8, packetsize=256, erasures=[1, 4]); an
    // update plan ends with its device instead. The text does not show whether the caller gave a
    // bitmatrix, so it is not enough to make the plan again.
    std::string repr() const
    {
        std::string text = std::string("vaskel.Plan.") + (decoding_ ? "decode" : device_ >= 0 ? "update" : "encode") +
                           "(k=" + std::to_string(g_.k) +
                           ", m=" + std::to_string(g_.m) + ", w=" + std::to_string(g_.w) +
                           ", packetsize=" + std::to_string(g_.packetsize);
        if (decoding_) {
            text += ", erasures=[";
            for (size_t i = 0; i < erasures_.size(); ++i) text += (i ? ", " : "") + std::to_string(erasures_[i]);
            text += "]";
        }
        if (device_ >= 0) text += ", device=" + std::to_string(device_);
        return text + ")";
    }

    const Geometry &geometry() const { return g_; }
    const std::vector<int> &erasures() const { return erasures_; }
    bool decoding() const { return decoding_; }
    // None for an encode or a decode plan, where device_ is still -1. The py::object around the
    // int gives both arms of the conditional one type.
    py::object device() const { return device_ < 0 ? py::none() : py::object(py::int_(device_)); }

private:
    Geometry g_;
    std::vector<int> erasures_;
    // Kept apart from erasures_, so that an empty list there would not turn a decode plan into an
    // encode plan.
    bool decoding_ = false;
    int device_ = -1;  // an update plan's data device
    PlanHandle plan_;
};

// Gives the matrix the Plan factories use when bitmatrix is None, cut into rows, so the result can
// be handed back to them as their bitmatrix.
py::list cauchy_bitmatrix(long long k, long long m, long long w)
{
    const std::string context =
        "cauchy_bitmatrix(k " + std::to_string(k) + ", m " + std::to_string(m) + ", w " + std::to_string(w) + ")";
    // The matrix does not depend on packetsize; 8, the smallest size allowed, is there because a
    // geometry needs one.
    const Geometry g = make_geometry(k, m, w, 8, context, false, FieldRule::refuse);
    const std::vector<int> bits = bitmatrix_of(g, py::none(), context);
    const size_t columns = size_t(g.k) * size_t(g.w);
    py::list rows;
    // bits is flat, row after row, so row r starts at r * columns. With k 4, m 2 and w 8 there are
    // 16 rows of 32 entries, and row 1 is entries 32 to 63.
    for (size_t r = 0; r < size_t(g.m) * size_t(g.w); ++r)
        rows.append(py::cast(std::vector<int>(bits.begin() + std::ptrdiff_t(r * columns),
                                              bits.begin() + std::ptrdiff_t((r + 1) * columns))));
    return rows;
}

// Needs no Codec, since the geometry is read from the fragment's own header.
py::dict fragment_info(py::handle fragment)
{
    View view = contiguous_view(fragment, false, "fragment_info: fragment");
    // read_header is given a pointer and no length, so a buffer shorter than a header has to be
    // turned away before the call.
    if (view->len < kHeaderBytes)
        raise(errors.damaged, "fragment_info: " + std::to_string(view->len) + " bytes, fewer than a fragment's header");
    FragmentHeader h;
    // h is used only after the ok case. The failing cases have no break and rely on raise not
    // returning.
    switch (read_header(static_cast<const unsigned char *>(view->buf), h)) {
    case HeaderStatus::not_a_fragment: raise(errors.damaged, "fragment_info: not a vaskel fragment (no VSKF at its start)");
    case HeaderStatus::other_version: raise(errors.error, "fragment_info: a fragment of another format version");
    case HeaderStatus::damaged: raise(errors.damaged, "fragment_info: the header fails its CRC32C");
    case HeaderStatus::ok: break;
    }
    return header_dict(h);
}

// The tools' names of an object's files, for the file functions.
py::dict coding_file_names(const std::string &directory, const std::string &argument, int k, int m)
{
    const vaskel_tool::CodingFiles files(directory, argument);
    py::list pieces;
    // Entry id is the file of device id: with k 4 and m 2 there are 6 names, the last two for the
    // coding devices.
    for (int id = 0; id < k + m; ++id) pieces.append(files.device_file(id, k));
    py::dict names;
    names["pieces"] = pieces;
    names["metadata"] = files.metadata_file();
    names["checksums"] = files.checksum_file();
    names["decoded"] = files.decoded_file();
    return names;
}

}  // namespace

PYBIND11_MODULE(_vaskel, module)
{
    module.doc() = "The vaskel C API (see the vaskel package for the documented interface).";
    add_errors(module);

    module.def("cauchy_bitmatrix", &cauchy_bitmatrix, py::arg("k"), py::arg("m"), py::arg("w") = 8,
               "The tools' Cauchy bitmatrix: m*w rows of k*w entries 0/1 (element (i, j) of the coding\n"
               "matrix is 1 / (i XOR (m + j)) in GF(2^w)). Needs k + m <= 2^w.");
    module.def(
        "set_threads",
        [](long long threads) {
            // The number is checked while it is still a long long, then handed to the library, and
            // remembered only once the library has taken it, so a refused value does not become
            // the remembered setting.
            checked_threads(threads, "set_threads");
            check_status(vaskel_set_threads(int(threads)), "set_threads");
            remember_thread_setting(int(threads));
        },
        py::arg("threads"),
        "Threads of every later engine run (Plan.run): 0, the default, for every core the process\n"
        "may use; Codec.encode and decode's checks follow it too.");
    module.attr("__version__") = std::string(vaskel_version());
    // A function, where the version is a plain attribute: the library is asked for the device at
    // each call and not at import.
    module.def("device_name", [] { return std::string(vaskel_device_name()); },
               "\"CPU device\", or the name of the GPU the library's GPU engines run on.");
    module.def("fragment_info", &fragment_info, py::arg("fragment"),
               "The header of a Codec fragment: k, m, w, packetsize, length (of the data), index,\n"
               "object_id, crc32c (of its piece) and header_size. Raises DamagedFragmentError for\n"
               "bytes that are no fragment or whose header fails its CRC32C. The piece is not checked.");
    module.def("_coding_file_names", &coding_file_names);
    module.attr("FRAGMENT_HEADER_SIZE") = kHeaderBytes;
    module.attr("FRAGMENT_VERSION") = kFragmentVersion;

    // No constructor is bound, so Python gets a Plan only from the three static factories, with
    // their checks behind it. The properties are read-only, and erasures is built as a new tuple
    // at each read, so a caller cannot alter through them a plan that other threads may be
    // running.
    py::class_<Plan>(module, "Plan",
                     "A CPU engine plan: made once for a geometry (and, to decode, an erasure pattern),\n"
                     "run on any buffers by any number of threads at once.")
        .def_static("encode", &Plan::encode, py::arg("k"), py::arg("m"), py::arg("w"), py::arg("packetsize"),
                    py::arg("bitmatrix") = py::none(),
                    "A plan that computes the m coding devices from the k data devices, with the Cauchy\n"
                    "bitmatrix of cauchy_bitmatrix(k, m, w) or the one given (m*w rows of k*w entries,\n"
                    "or all of them in one sequence; any non-zero entry is a set bit).")
        .def_static("decode", &Plan::decode, py::arg("k"), py::arg("m"), py::arg("w"), py::arg("packetsize"),
                    py::arg("erasures"), py::arg("bitmatrix") = py::none(),
                    "A plan that rebuilds the devices `erasures` names (0..k-1 data, k..k+m-1 coding;\n"
                    "at most m) from the others, for the same bitmatrix as the encode.")
        .def_static("update", &Plan::update, py::arg("k"), py::arg("m"), py::arg("w"), py::arg("packetsize"),
                    py::arg("device"), py::arg("bitmatrix") = py::none(),
                    "A plan that updates the m coding devices for a write to data device `device` from the\n"
                    "write's delta alone (old XOR new bytes), for the bitmatrix of the encode; run_update\n"
                    "runs it.")
        .def("run_update", &Plan::run_update, py::arg("delta"), py::arg("coding"), py::arg("offset") = 0,
             py::arg("threads") = 0,
             "Changes the coding devices, in place, for a write of len(delta) bytes at `offset` of the\n"
             "plan's data device, to the bytes an encode of the new data gives: delta holds the XOR\n"
             "of the old and the new bytes; coding as run's (writable, a whole number of stripes);\n"
             "any offset and length inside the devices. threads as run's.")
        .def("run", &Plan::run, py::arg("data"), py::arg("coding"), py::arg("threads") = 0,
             "Codes in place: encode writes every coding device, decode the erased ones. data and\n"
             "coding are each a (count, size) array whose rows are contiguous (C-contiguous, or rows\n"
             "of a wider array) or a list of count buffers of the buffer protocol; size bytes per\n"
             "device, a whole number of stripes (w * packetsize bytes). What is written must be\n"
             "writable; bytes serve for what is read. The GIL is let go while the engine runs.\n"
             "threads: at most this many, the calling one included (1: the calling thread alone);\n"
             "0 follows set_threads.")
        .def_property_readonly("k", [](const Plan &p) { return p.geometry().k; })
        .def_property_readonly("m", [](const Plan &p) { return p.geometry().m; })
        .def_property_readonly("w", [](const Plan &p) { return p.geometry().w; })
        .def_property_readonly("packetsize", [](const Plan &p) { return p.geometry().packetsize; })
        .def_property_readonly("stripe_size", [](const Plan &p) { return p.geometry().stripe(); })
        .def_property_readonly("erasures", [](const Plan &p) { return py::tuple(py::cast(p.erasures())); })
        .def_property_readonly("decoding", &Plan::decoding)
        .def_property_readonly("device", &Plan::device)
        .def("__repr__", &Plan::repr);

    // Arguments behind py::kw_only, such as rows and reuse of encode or ranges of decode, must be
    // given by name.
    py::class_<Codec>(module, "Codec",
                      "Bytes in, k + m fragments out, each a 56-byte header (magic, version, geometry,\n"
                      "the data's length, its index, an object id, a CRC32C of its piece) and its piece:\n"
                      "byte for byte the piece the command-line encoder writes for the same data and\n"
                      "geometry. Any k fragments, in any order, give the data back.")
        .def(py::init<long long, long long, long long, long long>(), py::arg("k"), py::arg("m"), py::arg("w") = 8,
             py::arg("packetsize") = 256,
             "k data and m coding pieces, word size w, packetsize a positive multiple of 8. w is raised,\n"
             "as the command-line encoder raises it, to the smallest field that holds the k + m points\n"
             "(Codec(300, 10).w is 9).")
        .def("encode", &Codec::encode, py::arg("data"), py::arg("threads") = 0, py::kw_only(),
             py::arg("rows") = py::none(), py::arg("reuse") = false,
             "The k + m fragments of data (bytes or any C-contiguous buffer), index order. threads: at\n"
             "most this many (one per 4 MiB of data at most); 0 follows set_threads.\n"
             "rows: the indexes of the fragments wanted (data 0..k-1, coding k..k+m-1), returned in\n"
             "the order given; the others are coded for their CRCs alone and not kept, so their\n"
             "memory is never taken (their headers are those of a whole encode).\n"
             "reuse: the codec keeps the fragments it returns (two calls' worth) and writes a later\n"
             "reuse=True encode of the same size into those that no one else holds any more, whose\n"
             "pages are mapped already; it holds their memory until then.")
        .def("encode_into", &Codec::encode_into, py::arg("data"), py::arg("fragments"), py::arg("threads") = 0,
             "As encode, into the k + m writable buffers given, each fragment_size(len(data)) bytes:\n"
             "buffers reused from call to call spare the allocation of fresh memory.")
        .def("decode", &Codec::decode, py::arg("fragments"), py::kw_only(), py::arg("ranges") = py::none(),
             "The data again from any k (or more) fragments of it, in any order. Every fragment given\n"
             "is checked. One that is damaged (truncated, not a fragment, a header or piece that fails\n"
             "its CRC32C) is left out with a DamagedFragmentWarning when k good distinct ones remain,\n"
             "and raises DamagedFragmentError when they do not; ForeignFragmentError for one of\n"
             "another object or codec, TooManyLossesError for fewer than k distinct pieces.\n"
             "ranges: a list of (start, end) byte offsets of the data, both inclusive; the bytes of\n"
             "each are returned, in a list, and only the stripes they fall in are decoded.")
        .def("reconstruct", &Codec::reconstruct, py::arg("fragments"), py::arg("indexes"),
             "The fragments of the given indexes (distinct, in the order given), rebuilt from any k\n"
             "of the others as encode made them; checks what it is given as decode does.")
        .def("update", &Codec::update, py::arg("fragments"), py::arg("offset"), py::arg("data"), py::arg("threads") = 0,
             "Writes data over the object's bytes [offset, offset + len(data)) in place, in the k + m\n"
             "fragments of one object (writable buffers such as bytearrays, in index order): the data\n"
             "pieces it falls in and the coding pieces, which change by the coding of the write's delta\n"
             "alone (the stripes it touches), to the bytes an encode of the new data gives. The CRC32Cs\n"
             "change by the delta too, so the pieces are not read whole and not checked (check_fragment\n"
             "does that); every header gets the new object id, so that a fragment kept from before the\n"
             "update is refused as another object's. The object keeps its length.")
        .def("fragments_needed", &Codec::fragments_needed, py::arg("missing"), py::arg("exclude") = py::tuple(),
             "The indexes of the k fragments decode reads when those of `missing` and `exclude` are\n"
             "not at hand: the data fragments there are, then the first coding ones. Raises\n"
             "TooManyLossesError when fewer than k are left.")
        .def("check_fragment", &Codec::check_fragment, py::arg("fragment"),
             "The header of a fragment (as fragment_info gives it) once its piece passes its CRC32C:\n"
             "DamagedFragmentError (with its index where the header names one) for a fragment that is\n"
             "truncated, not a fragment or fails a CRC32C, ForeignFragmentError for another codec's.")
        .def("fragment_size", &Codec::fragment_size, py::arg("length"),
             "Bytes of each fragment of `length` bytes of data, its header included.")
        .def_property_readonly("k", [](const Codec &c) { return c.geometry().k; })
        .def_property_readonly("m", [](const Codec &c) { return c.geometry().m; })
        .def_property_readonly("w", [](const Codec &c) { return c.geometry().w; })
        .def_property_readonly("packetsize", [](const Codec &c) { return c.geometry().packetsize; })
        .def("__repr__", [](const Codec &c) {
            // Shows the geometry in use, not the arguments: Codec(300, 10) prints w=9, because its
            // 310 devices need more than the 256 points of w 8.
            const Geometry &g = c.geometry();
            return "vaskel.Codec(k=" + std::to_string(g.k) + ", m=" + std::to_string(g.m) + ", w=" + std::to_string(g.w) +
                   ", packetsize=" + std::to_string(g.packetsize) + ")";
        });
}
