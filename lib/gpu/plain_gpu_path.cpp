#include "gpu/plain_gpu_path.h"

#include <algorithm>
#include <vector>

#include "chunk_layout.h"
#include "gpu/context_lock.h"
#include "gpu/device_ops.h"
#include "vaskel.h"

namespace vaskel {

bool on_gpu() { return &device() != &cpu_device::ops; }

namespace {

// The context of one GPU call, under the context lock: the caller's own (made
// with vaskel_cuda_init) where it was made for this geometry, else one made
// for the call and, once it ends, the caller's made again with its
// parameters. A call leaves the context as it found it.
class CallContext {
public:
    CallContext(int k, int m, int w, int packetsize)
    {
        had_ = device().context_made(&k_, &m_, &w_, &packetsize_);
        reused_ = had_ && k_ == k && m_ == m && w_ == w && packetsize_ == packetsize;
        if (!reused_) device().init(k, m, w, packetsize);
    }
    ~CallContext()
    {
        if (reused_) return;
        device().cleanup();
        if (had_) device().init(k_, m_, w_, packetsize_);
    }
    CallContext(const CallContext &) = delete;
    CallContext &operator=(const CallContext &) = delete;

private:
    bool had_ = false, reused_ = false;
    int k_ = 0, m_ = 0, w_ = 0, packetsize_ = 0;
};

}  // namespace

// The GPU engines take the process-wide context (lock_gpu_context, shared
// with the vaskel_cuda_* calls, and left as the caller had it) and end the
// process on a call they refuse: one call at a time, and only geometries
// their limits admit.
int staged_gpu_encode(Engine engine, int k, int m, int w, const int *bitmatrix, char **data_ptrs,
                      char **coding_ptrs, int64_t size, int packetsize, int64_t call_bytes)
{
    const int64_t per_call =
        std::min(size, call_bytes > 0 ? call_bytes : largest_gpu_call(Direction::encode, k, m, w, packetsize));
    std::vector<int> matrix(bitmatrix, bitmatrix + size_t(m) * w * k * w);
    auto context = lock_gpu_context();
    const DeviceOps &ops = device();
    const ChunkGeometry whole = chunk_geometry(w, packetsize, int(per_call));
    void *data_staging = nullptr, *coding_staging = nullptr;
    if (ops.host_alloc(&data_staging, staging_bytes(whole, k), false) != 0) return VASKEL_ERR_DEVICE;
    if (ops.host_alloc(&coding_staging, staging_bytes(whole, m), false) != 0) {
        ops.host_free(data_staging);
        return VASKEL_ERR_DEVICE;
    }
    const CallContext call(k, m, w, packetsize);
    char *data = static_cast<char *>(data_staging), *coding = static_cast<char *>(coding_staging);
    std::vector<char *> data_at(static_cast<size_t>(k)), coding_at(static_cast<size_t>(m));
    auto encode = engine == Engine::sm ? ops.sm_encode : engine == Engine::sssm ? ops.sssm_encode : ops.gm_encode;
    for (int64_t done = 0; done < size; done += per_call) {
        const int64_t bytes = std::min(per_call, size - done);
        const ChunkGeometry g = chunk_geometry(w, packetsize, int(bytes));
        for (int j = 0; j < k; ++j) data_at[size_t(j)] = data_ptrs[j] + done;
        for (int i = 0; i < m; ++i) coding_at[size_t(i)] = coding_ptrs[i] + done;
        stage_chunk_major(g, k, data_at.data(), data);
        encode(k, m, w, matrix.data(), &data, &coding, int(bytes), packetsize);
        unstage_chunk_major(g, m, coding, coding_at.data());
    }
    ops.host_free(data_staging);
    ops.host_free(coding_staging);
    return VASKEL_OK;
}

int split_gpu_decode(Engine engine, int k, int m, int w, const int *bitmatrix, const int *erasures, char **data_ptrs,
                     char **coding_ptrs, int64_t size, int packetsize, int64_t call_bytes)
{
    const int64_t per_call =
        std::min(size, call_bytes > 0 ? call_bytes : largest_gpu_call(Direction::decode, k, m, w, packetsize));
    std::vector<int> matrix(bitmatrix, bitmatrix + size_t(m) * w * k * w);
    std::vector<int> list;
    for (const int *id = erasures; *id != -1; ++id) list.push_back(*id);
    list.push_back(-1);
    std::vector<char *> data(data_ptrs, data_ptrs + k), coding(coding_ptrs, coding_ptrs + m);
    auto context = lock_gpu_context();
    const CallContext call(k, m, w, packetsize);
    int status = VASKEL_OK;
    for (int64_t done = 0; done < size && status == VASKEL_OK; done += per_call) {
        const int64_t bytes = std::min(per_call, size - done);
        for (int j = 0; j < k; ++j) data[size_t(j)] = data_ptrs[j] + done;
        for (int i = 0; i < m; ++i) coding[size_t(i)] = coding_ptrs[i] + done;
        // The plan made before this call has already refused what the GPU
        // decoder would; a failure here is the runtime's.
        auto decode = engine == Engine::sm     ? device().sm_decode
                      : engine == Engine::sssm ? device().sssm_decode
                                               : device().gm_decode;
        if (decode(k, m, w, matrix.data(), 0, list.data(), data.data(), coding.data(), int(bytes), packetsize) != 0)
            status = VASKEL_ERR_DEVICE;
    }
    return status;
}

}  // namespace vaskel

