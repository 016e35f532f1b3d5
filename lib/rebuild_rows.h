// What a decode works out on the host before it codes, the same for the GPU
// engines and the CPU engine: which devices are lost, which survivors stand
// in for the data devices, and the rows that rebuild each lost device.
#pragma once

namespace vaskel {

struct RebuildRows {
    int k = 0, m = 0, w = 0;
    const int *bitmatrix = nullptr;
    int *erased = nullptr;              // k + m flags
    int *src_ids = nullptr;             // k survivor ids, when a data device is lost
    int *decoding_bitmatrix = nullptr;  // k*w by k*w, when a data device is lost
    int erased_data = 0;
    int erased_coding = 0;

    RebuildRows() = default;
    RebuildRows(const RebuildRows &) = delete;
    RebuildRows &operator=(const RebuildRows &) = delete;
    ~RebuildRows();

    int erased_count() const { return erased_data + erased_coding; }

    // The k*w entries of bit-row x of the rows that rebuild lost device `id`:
    // a row of the decoding bitmatrix for a data device (its columns select
    // bit-rows of the survivors src_ids), a row of the bitmatrix for a coding
    // device (its columns select bit-rows of the data devices).
    const int *rebuild_row(int id, int x) const;

    // Calls f(id, position) for each lost device in ascending id, data
    // devices before coding devices; position counts from 0 and is the
    // kernels' bitmatrix_id.
    template <class F> void for_each_erased(F &&f) const
    {
        for (int id = 0, position = 0; id < k + m; ++id)
            if (erased[id]) f(id, position++);
    }
};

// Fills the plan; false when the erasures cannot be decoded (an id outside
// the devices, more than m lost, a singular system) or memory is short.
bool make_rebuild_rows(RebuildRows &plan, int k, int m, int w, const int *bitmatrix, int *erasures);

}  // namespace vaskel
