#include "rebuild_rows.h"

#include <algorithm>
#include <cstdlib>

#include "vaskel.h"

namespace vaskel {

bool invert_bit_rows(BitRows &a, BitRows *inverse)
{
    const size_t n = a.rows;
    BitRows &b = *inverse;
    b = BitRows(n, n);
    for (size_t r = 0; r < n; ++r) b.flip(r, r);
    const size_t words = a.words;
    auto swap_rows = [&](size_t r1, size_t r2) {
        std::swap_ranges(a.row(r1), a.row(r1) + words, a.row(r2));
        std::swap_ranges(b.row(r1), b.row(r1) + words, b.row(r2));
    };
    auto xor_row = [&](size_t into, size_t from) {
        uint64_t *x = a.row(into), *y = b.row(into);
        const uint64_t *u = a.row(from), *v = b.row(from);
        for (size_t i = 0; i < words; ++i) {
            x[i] ^= u[i];
            y[i] ^= v[i];
        }
    };
    for (size_t j = 0; j < n; ++j) {
        if (!a.get(j, j)) {
            size_t p = j + 1;
            while (p < n && !a.get(p, j)) ++p;
            if (p == n) return false;
            swap_rows(j, p);
        }
        for (size_t p = j + 1; p < n; ++p)
            if (a.get(p, j)) xor_row(p, j);
    }
    for (size_t j = n; j-- > 0;)
        for (size_t p = 0; p < j; ++p)
            if (a.get(p, j)) xor_row(p, j);
    return true;
}

bool decoding_bit_rows(int k, int m, int w, const int *bitmatrix, const std::vector<char> &lost,
                       std::vector<int> *src_ids, BitRows *rows)
{
    src_ids->clear();
    for (int id = 0; id < k + m && int(src_ids->size()) < k; ++id)
        if (!lost[size_t(id)]) src_ids->push_back(id);
    if (int(src_ids->size()) < k) return false;
    const size_t kw = size_t(k) * size_t(w), uw = size_t(w);

    // The survivors' matrix is the identity on the surviving data devices'
    // bits, so only the lost data bits are unknown: with d_L those, d_K the
    // surviving data bits and c the surviving coding bits read,
    // c = B_L d_L + B_K d_K, and d_L = B_L^-1 (c + B_K d_K). Inverting B_L
    // alone (lost data devices times w square) gives the same rows as
    // inverting the whole matrix, as every inverse is the only one.
    std::vector<int> position(size_t(k), -1);  // source of each surviving data device
    std::vector<int> lost_data, coding;        // lost data ids; the coding survivors' sources
    for (int j = 0; j < k; ++j) {
        const int id = (*src_ids)[size_t(j)];
        if (id < k)
            position[size_t(id)] = j;
        else
            coding.push_back(j);
    }
    for (int id = 0; id < k; ++id)
        if (position[size_t(id)] < 0) lost_data.push_back(id);
    const size_t unknowns = lost_data.size() * uw;
    BitRows square(unknowns, unknowns), equations(unknowns, kw);  // B_L; and [B_K | I] over the sources
    // Where data device id's bits go: its source's columns, or its unknowns'.
    std::vector<BitRows *> into(static_cast<size_t>(k));
    std::vector<size_t> column(static_cast<size_t>(k));
    for (size_t u = 0; u < lost_data.size(); ++u) {
        into[size_t(lost_data[u])] = &square;
        column[size_t(lost_data[u])] = u * uw;
    }
    for (int id = 0; id < k; ++id)
        if (position[size_t(id)] >= 0) {
            into[size_t(id)] = &equations;
            column[size_t(id)] = size_t(position[size_t(id)]) * uw;
        }
    for (size_t e = 0; e < unknowns; ++e) {
        const int source = coding[e / uw];
        const size_t x = e % uw;
        const int *bits = bitmatrix + (size_t((*src_ids)[size_t(source)] - k) * uw + x) * kw;
        for (int id = 0; id < k; ++id) {
            uint64_t *row = into[size_t(id)]->row(e);
            const size_t at = column[size_t(id)];
            // Any non-zero entry is a set bit, as every engine reads it.
            for (size_t y = 0; y < uw; ++y)
                row[(at + y) / 64] |= uint64_t(bits[size_t(id) * uw + y] != 0) << ((at + y) % 64);
        }
        equations.flip(e, size_t(source) * uw + x);
    }
    BitRows inverse;
    if (!invert_bit_rows(square, &inverse)) return false;

    *rows = BitRows(kw, kw);
    for (int id = 0; id < k; ++id)
        if (position[size_t(id)] >= 0)
            for (size_t y = 0; y < uw; ++y) rows->flip(size_t(id) * uw + y, size_t(position[size_t(id)]) * uw + y);
    for (size_t u = 0; u < unknowns; ++u) {
        uint64_t *row = rows->row(size_t(lost_data[u / uw]) * uw + u % uw);
        for (size_t e = 0; e < unknowns; ++e) {
            if (!inverse.get(u, e)) continue;
            const uint64_t *from = equations.row(e);
            for (size_t i = 0; i < rows->words; ++i) row[i] ^= from[i];
        }
    }
    return true;
}

RebuildRows::~RebuildRows()
{
    std::free(erased);
    std::free(src_ids);
    std::free(decoding_bitmatrix);
}

const int *RebuildRows::rebuild_row(int id, int x) const
{
    const size_t kw = static_cast<size_t>(k) * w;
    if (id < k) return decoding_bitmatrix + (static_cast<size_t>(id) * w + x) * kw;
    // With k 4 and w 8, bit-row 2 of coding device 5 is row (5 - 4) * 8 + 2 = 10, at entry 10 * 32
    // = 320.
    return bitmatrix + (static_cast<size_t>(id - k) * w + x) * kw;
}

// Expects a freshly constructed plan, since the counts are added to and the pointers overwritten.
bool make_rebuild_rows(RebuildRows &plan, int k, int m, int w, const int *bitmatrix, int *erasures)
{
    plan.k = k;
    plan.m = m;
    plan.w = w;
    // Borrowed, not copied: the caller's bitmatrix must outlive the plan.
    plan.bitmatrix = bitmatrix;
    plan.erased = vaskel_erasures_to_erased(k, m, erasures);
    if (plan.erased == nullptr) return false;
    for (int id = 0; id < k + m; ++id) {
        if (!plan.erased[id]) continue;
        if (id < k)
            ++plan.erased_data;
        else
            ++plan.erased_coding;
    }
    // With only coding devices lost, rebuild_row reads bitmatrix alone, so the other two arrays
    // stay null.
    if (plan.erased_data == 0) return true;

    const size_t kw = static_cast<size_t>(k) * w;
    plan.src_ids = static_cast<int *>(std::malloc(static_cast<size_t>(k) * sizeof(int)));
    if (plan.src_ids == nullptr) return false;
    plan.decoding_bitmatrix = static_cast<int *>(std::malloc(kw * kw * sizeof(int)));
    if (plan.decoding_bitmatrix == nullptr) return false;
    return vaskel_make_decoding_bitmatrix(k, m, w, const_cast<int *>(bitmatrix), plan.erased,
                                          plan.decoding_bitmatrix, plan.src_ids) >= 0;
}

}  // namespace vaskel
