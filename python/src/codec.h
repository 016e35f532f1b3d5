// vaskel.Codec: bytes in, self-describing fragments out, and back from any
// k of them, on the CPU engine, with the GIL let go while it codes.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <mutex>
#include <vector>

#include "fragment.h"
#include "geometry.h"

namespace vaskel_python {

class Codec {
public:
    Codec(long long k, long long m, long long w, long long packetsize);

    // threads: at most this many (0: as vaskel.set_threads says), each a
    // span of whole stripes of every piece. rows: the indexes of the
    // fragments wanted (None: all), in the order given. reuse: write into
    // fragments of earlier reuse calls that no one else holds any more.
    py::list encode(py::handle data, long long threads, py::handle rows, bool reuse) const;
    // As encode, into k + m writable buffers of fragment_size(len(data))
    // bytes, which a caller may reuse from one call to the next.
    void encode_into(py::handle data, py::handle fragments, long long threads) const;
    // The data; with ranges, a list of the bytes of each (start, end),
    // both inclusive, decoding only the stripes they fall in.
    py::object decode(py::handle fragments, py::handle ranges) const;
    py::list reconstruct(py::handle fragments, py::handle indexes) const;
    // Writes `data` over the object's bytes from `offset` on, in the k + m
    // writable fragments (index order), coding only the delta.
    void update(py::handle fragments, long long offset, py::handle data, long long threads) const;
    // The indexes decode reads when `missing` (and `exclude`) are absent.
    py::list fragments_needed(py::handle missing, py::handle exclude) const;
    // The header of a whole fragment of this codec; raises otherwise.
    py::dict check_fragment(py::handle fragment) const;

    // Bytes of each fragment of `length` bytes of data, header included.
    int64_t fragment_size(long long length) const;

    const Geometry &geometry() const { return g_; }

private:
    // Codes `length` bytes at `in` into the fragments (header and piece),
    // without the GIL; a status of the C API. A null fragment is coded for
    // its CRC alone. fresh: some fragments are new memory, mapped span by
    // span first.
    int code_fragments(const char *in, int64_t length, const std::vector<unsigned char *> &fragments, int threads,
                       bool fresh) const;
    // Bytes [first, last) of every piece, and their CRC32Cs.
    int code_span(const char *in, int64_t length, int64_t size, const std::vector<char *> &pieces, int64_t first,
                  int64_t last, bool fresh, bool stream, std::vector<uint32_t> &crcs) const;
    // A plan over a part of the bitmatrix, made once per pattern.
    PlanHandle decode_plan(const std::vector<int> &lost_data, const std::vector<int> &coding_used) const;
    PlanHandle encode_plan(const std::vector<int> &coding_wanted) const;
    PlanHandle update_plan(int device) const;
    std::vector<int> coding_rows(const std::vector<int> &coding_ids) const;
    // Fragments of earlier reuse=True encodes (with the GIL held).
    py::object take_kept(int64_t bytes) const;
    void keep(const std::vector<py::object> &fragments) const;

    Geometry g_;
    std::vector<int> bitmatrix_;
    PlanHandle encoder_;
    mutable std::mutex mutex_;
    mutable std::map<std::vector<int>, PlanHandle> plans_;
    mutable std::vector<py::object> kept_;
};

// fragment_info's dict of a header.
py::dict header_dict(const FragmentHeader &h);

}  // namespace vaskel_python
