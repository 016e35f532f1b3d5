// The GPU half of vaskel_encode and vaskel_decode: which GPU engine takes a
// call, and the call split into engine calls that fit its 32-bit sizes.
#include "gpu/plain_gpu_path.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "gpu/context_lock.h"
#include "gpu/device_ops.h"
#include "vaskel.h"

namespace vaskel {

bool on_gpu() { return &device() != &cpu_device::ops; }

namespace {

// Chunks of each device one GPU call takes: its staging below 2^31 bytes.
int64_t chunks_per_call(int k, int m, int64_t chunk)
{
    return std::max<int64_t>(1, (kByteLimit - 1) / (chunk * std::max(k, m)));
}

int64_t bytes_per_call(int k, int m, int w, int packetsize, int64_t size)
{
    const int64_t chunk = int64_t(w) * packetsize * kStripesPerChunk;
    return std::min(size, chunks_per_call(k, m, chunk) * chunk);
}

// The GPU engine for a call: sm, then sssm, then gm, the first whose limits
// the geometry (one call's share of it) meets; none, and the CPU engine
// does the work.
constexpr Engine kPreferred[] = {Engine::sm, Engine::sssm, Engine::gm};

}  // namespace

std::optional<Engine> gpu_engine_for_encode(int k, int m, int w, int packetsize, int64_t size)
{
    const CallGeometry g{k, m, w, packetsize, bytes_per_call(k, m, w, packetsize, size)};
    if (can_make_context(g)) return std::nullopt;
    for (Engine e : kPreferred)
        if (!can_encode(e, g)) return e;
    return std::nullopt;
}

std::optional<Engine> gpu_engine_for_decode(int k, int m, int w, int packetsize, int64_t size, int64_t lost)
{
    const CallGeometry g{k, m, w, packetsize, bytes_per_call(k, m, w, packetsize, size)};
    if (can_make_context(g)) return std::nullopt;
    for (Engine e : kPreferred)
        if (!can_decode(e, g, lost)) return e;
    return std::nullopt;
}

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
    const int64_t chunk = int64_t(w) * packetsize * kStripesPerChunk;
    const int64_t per_call = call_bytes > 0 ? call_bytes : bytes_per_call(k, m, w, packetsize, size);
    std::vector<int> matrix(bitmatrix, bitmatrix + size_t(m) * w * k * w);
    auto context = lock_gpu_context();
    const DeviceOps &ops = device();
    void *data_staging = nullptr, *coding_staging = nullptr;
    // Chunk-major staging steps a whole chunk from one device to the next,
    // a short last chunk included.
    const int64_t staged = (per_call + chunk - 1) / chunk * chunk;
    if (ops.host_alloc(&data_staging, size_t(k) * staged, false) != 0) return VASKEL_ERR_DEVICE;
    if (ops.host_alloc(&coding_staging, size_t(m) * staged, false) != 0) {
        ops.host_free(data_staging);
        return VASKEL_ERR_DEVICE;
    }
    const CallContext call(k, m, w, packetsize);
    char *data = static_cast<char *>(data_staging), *coding = static_cast<char *>(coding_staging);
    for (int64_t done = 0; done < size; done += per_call) {
        const int64_t bytes = std::min(per_call, size - done);
        const int64_t chunks = (bytes + chunk - 1) / chunk;
        // Chunk-major: chunk c of device j at (c * k + j) * chunk.
        for (int64_t c = 0; c < chunks; ++c) {
            const int64_t n = std::min(chunk, bytes - c * chunk);
            for (int j = 0; j < k; ++j)
                std::memcpy(data + (c * k + j) * chunk, data_ptrs[j] + done + c * chunk, size_t(n));
        }
        auto encode = engine == Engine::sm ? ops.sm_encode : engine == Engine::sssm ? ops.sssm_encode : ops.gm_encode;
        encode(k, m, w, matrix.data(), &data, &coding, int(bytes), packetsize);
        for (int64_t c = 0; c < chunks; ++c) {
            const int64_t n = std::min(chunk, bytes - c * chunk);
            for (int i = 0; i < m; ++i)
                std::memcpy(coding_ptrs[i] + done + c * chunk, coding + (c * m + i) * chunk, size_t(n));
        }
    }
    ops.host_free(data_staging);
    ops.host_free(coding_staging);
    return VASKEL_OK;
}

int split_gpu_decode(Engine engine, int k, int m, int w, const int *bitmatrix, const int *erasures, char **data_ptrs,
                     char **coding_ptrs, int64_t size, int packetsize, int64_t call_bytes)
{
    const int64_t per_call = call_bytes > 0 ? call_bytes : bytes_per_call(k, m, w, packetsize, size);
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

