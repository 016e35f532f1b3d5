#include "pipeline/pipelines.h"

#include "gpu/device_resources.h"
#include "gpu/runtime_check.h"

#include <optional>

namespace vaskel {
namespace VASKEL_DEVICE_NS {

namespace {

// Runs phase(slot, chunk) for the chunks of the group that starts at `base`.
template <class Phase> void for_each_slot(const ChunkGeometry &g, int base, Phase &&phase)
{
    for (int s = 0; s < kStreamSlots && base + s < g.count; ++s) phase(s, base + s);
}

void check_launch(cudaError_t status) { check(status, "kernel launch"); }

}  // namespace

void run_chunk_pipeline(const ChunkGeometry &g, int k, int m, int w, int packetsize, const char *staged_data,
                        char *staged_coding, EncodeKernel kernel, LaunchShape launch)
{
    const size_t data_bytes = size_t(k) * g.chunk, coding_bytes = size_t(m) * g.chunk;
    for (int base = 0; base < g.count; base += kStreamSlots) {
        for_each_slot(g, base, [&](int s, int h) {
            check(cudaMemcpyAsync(dev_data[s], staged_data + data_bytes * h, data_bytes, cudaMemcpyHostToDevice,
                                  streams[s]),
                  "cudaMemcpyAsync (data chunk to the device)");
        });
        for_each_slot(g, base, [&](int s, int h) {
            for (int i = 0; i < m; ++i)
                check_launch(launch_kernel(kernel, dim3(launch.blocks), dim3(kThreadsPerBlock), launch.shared_bytes,
                                       streams[s], k, i, w, dev_data[s], dev_coding[s], g.chunk, g.work_size(h),
                                       packetsize, packetsize / 8));
        });
        for_each_slot(g, base, [&](int s, int h) {
            check(cudaMemcpyAsync(staged_coding + coding_bytes * h, dev_coding[s], coding_bytes,
                                  cudaMemcpyDeviceToHost, streams[s]),
                  "cudaMemcpyAsync (coding chunk to the host)");
        });
    }
    check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
}

void run_decode_pipeline(const ChunkGeometry &g, const RebuildRows &plan, int packetsize, char **data_ptrs,
                         char **coding_ptrs, DecodeDataKernel data_kernel, DecodeCodingKernel coding_kernel,
                         LaunchShape launch)
{
    const int k = plan.k, m = plan.m, w = plan.w;
    // The survivor ids only matter to the data kernel.
    std::optional<DeviceBuffer> src_ids;
    if (plan.erased_data > 0) src_ids.emplace(plan.src_ids, size_t(k) * sizeof(int), "cudaMalloc/cudaMemcpy (src_ids)");
    int *const dev_src_ids = src_ids ? src_ids->as<int>() : nullptr;
    // The host buffer and the slot-buffer offset of device id's chunk h.
    auto host_chunk = [&](int id, int h) {
        char *device = id < k ? data_ptrs[id] : coding_ptrs[id - k];
        return device + size_t(g.chunk) * h;
    };
    auto slot_chunk = [&](int id, int s) {
        return id < k ? dev_data[s] + size_t(id) * g.chunk : dev_coding[s] + size_t(id - k) * g.chunk;
    };

    for (int base = 0; base < g.count; base += kStreamSlots) {
        for_each_slot(g, base, [&](int s, int h) {
            for (int id = 0; id < k + m; ++id)
                if (!plan.erased[id])
                    check(cudaMemcpyAsync(slot_chunk(id, s), host_chunk(id, h), g.work_size(h),
                                          cudaMemcpyHostToDevice, streams[s]),
                          "cudaMemcpyAsync (surviving chunk to the device)");
        });
        for_each_slot(g, base, [&](int s, int h) {
            plan.for_each_erased([&](int id, int position) {
                if (id < k)
                    check_launch(launch_kernel(data_kernel, dim3(launch.blocks), dim3(kThreadsPerBlock),
                                           launch.shared_bytes, streams[s], k, id, w, position, dev_src_ids,
                                           dev_data[s], dev_coding[s], g.chunk, g.work_size(h), packetsize,
                                           packetsize / 8));
                else
                    check_launch(launch_kernel(coding_kernel, dim3(launch.blocks), dim3(kThreadsPerBlock),
                                           launch.shared_bytes, streams[s], k, id - k, w, position, dev_data[s],
                                           dev_coding[s], g.chunk, g.work_size(h), packetsize, packetsize / 8));
            });
        });
        for_each_slot(g, base, [&](int s, int h) {
            plan.for_each_erased([&](int id, int) {
                check(cudaMemcpyAsync(host_chunk(id, h), slot_chunk(id, s), g.work_size(h), cudaMemcpyDeviceToHost,
                                      streams[s]),
                      "cudaMemcpyAsync (rebuilt chunk to the host)");
            });
        });
    }
    check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
}

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
