/*
 * Reduces a code's bitmatrix to the part one data device contributes, plans that as an ordinary
 * encode, and runs it over the changed byte range. run_update splits the range into a partial
 * first stripe, a run of whole stripes and a partial last one. Each piece is XORed into the coding
 * bytes, so it must be applied exactly once; a failing piece ends the call, with the pieces before
 * it already applied.
 */
#include "update.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vaskel.h"

namespace vaskel {
namespace cpu_engine {

std::vector<int> update_bitmatrix(int k, int m, int w, const int *bitmatrix, int device)
{
    const size_t kw = size_t(k) * size_t(w), columns = size_t(1 + m) * size_t(w);
    std::vector<int> bits(size_t(m) * size_t(w) * columns, 0);
    for (size_t row = 0; row < size_t(m) * size_t(w); ++row) {
        int *out = &bits[row * columns];
        const int *in = bitmatrix + row * kw + size_t(device) * size_t(w);
        for (size_t y = 0; y < size_t(w); ++y) out[y] = in[y] != 0;
        // With k = 4, m = 2, w = 8 and device 3, row 10 copies its 8 bits from index 10 * 32 + 24
        // = 344 and sets column 18, which is packet 2 of coding device 1.
        out[size_t(w) + row] = 1;  // coding device row / w, packet row % w: itself
    }
    return bits;
}

int make_update_plan(PlanPtr *plan, int k, int m, int w, const int *bitmatrix, int device, int packetsize,
                     bool cached)
{
    if (int status = check_geometry(k, m, w, packetsize)) return status;
    if (device < 0 || device >= k) return VASKEL_ERR_PARAMETER;
    if (plan == nullptr || bitmatrix == nullptr) return VASKEL_ERR_NULL;
    // The update's own geometry (1 + m sources) passes where the code's does:
    // its bitmatrix has fewer columns whenever m < k, and at most 1 + m ints
    // a row beside m*w rows otherwise.
    if (check_geometry(1 + m, m, w, packetsize)) return VASKEL_ERR_PARAMETER;
    try {
        const std::vector<int> bits = update_bitmatrix(k, m, w, bitmatrix, device);
        return cached ? cached_encode_plan(plan, 1 + m, m, w, bits.data(), packetsize)
                      : make_encode_plan(plan, 1 + m, m, w, bits.data(), packetsize);
    } catch (const std::bad_alloc &) {
        return VASKEL_ERR_MEMORY;
    }
}

int run_update(const Plan &plan, const char *delta, char **coding_ptrs, int64_t size, int64_t offset, int64_t length,
               int threads)
{
    if (threads < 0) return VASKEL_ERR_PARAMETER;
    const int m = plan.m;
    if (coding_ptrs == nullptr || (delta == nullptr && length > 0)) return VASKEL_ERR_NULL;
    for (int i = 0; i < m; ++i)
        if (coding_ptrs[i] == nullptr) return VASKEL_ERR_NULL;
    const int64_t stripe = plan.stripe();
    if (size < 0 || size % stripe != 0) return VASKEL_ERR_SIZE;
    // Comparing with size - offset avoids the sum offset + length, which could overflow; offset <=
    // size is already known there.
    if (offset < 0 || length < 0 || offset > size || length > size - offset) return VASKEL_ERR_SIZE;
    if (length == 0) return VASKEL_OK;
    const int64_t end = offset + length;

    try {
        // Made before any byte is written: a stripe of zeros for the partial
        // stripes at either end.
        const bool partial = offset % stripe != 0 || end % stripe != 0;
        std::vector<char> scratch(partial ? size_t(stripe) : 0);
        std::vector<char *> sources(size_t(1 + m)), outputs(static_cast<size_t>(m));

        // Coding bytes [at, at + n) from the delta of the same bytes at `from`.
        auto code = [&](int64_t at, int64_t n, const char *from) {
            sources[0] = const_cast<char *>(from);
            for (int i = 0; i < m; ++i) sources[size_t(1 + i)] = outputs[size_t(i)] = coding_ptrs[i] + at;
            return run_plan(plan, sources.data(), outputs.data(), n, threads);
        };
        // Codes the whole stripe at `at`; where the scratch stays zero, the coding bytes keep
        // their value. With a stripe of 1024, offset 1500 and length 200, the delta lands at
        // scratch byte 476. The scratch is cleared each time because both ends share it.
        auto code_partial = [&](int64_t at) {
            const int64_t lo = std::max(offset, at), hi = std::min(end, at + stripe);
            std::fill(scratch.begin(), scratch.end(), 0);
            std::memcpy(scratch.data() + (lo - at), delta + (lo - offset), size_t(hi - lo));
            return code(at, stripe, scratch.data());
        };

        int64_t whole_from = offset;
        if (offset % stripe != 0) {
            if (int status = code_partial(offset / stripe * stripe)) return status;
            whole_from = offset / stripe * stripe + stripe;
            // The range ended inside the first stripe. Going on would reach the tail step, code
            // that same stripe again and cancel the update.
            if (whole_from >= end) return VASKEL_OK;
        }
        // With a stripe of 1024, offset 1500 and length 3000, the whole stripes are [2048, 4096)
        // and the tail holds the delta up to 4500.
        const int64_t whole_to = end / stripe * stripe;
        if (whole_to > whole_from)
            if (int status = code(whole_from, whole_to - whole_from, delta + (whole_from - offset))) return status;
        if (end % stripe != 0) return code_partial(whole_to);
        return VASKEL_OK;
    } catch (const std::bad_alloc &) {
        return VASKEL_ERR_MEMORY;
    }
}

}  // namespace cpu_engine
}  // namespace vaskel
