#include "gpu/context.h"

#include "gpu/runtime_check.h"

#include <cinttypes>
#include <string>

namespace vaskel {
namespace VASKEL_DEVICE_NS {

cudaStream_t streams[kStreamSlots];
char *dev_data[kStreamSlots];
char *dev_coding[kStreamSlots];
cudaEvent_t start, stop;

namespace {

struct ContextShape {
    bool live = false;
    int k = 0, m = 0, w = 0, packetsize = 0;
    int64_t data_bytes = 0, coding_bytes = 0;  // of each slot buffer
};
ContextShape shape;

}  // namespace

void context_init(int k, int m, int w, int packetsize)
{
    if (shape.live) context_cleanup();  // a second init replaces the context
    if (auto refusal = can_make_context(CallGeometry{k, m, w, packetsize, 0}))
        refuse("vaskel_cuda_init: %s", refusal->reason.c_str());
    const int64_t chunk = chunk_bytes(w, packetsize);
    const int64_t data_bytes = k * chunk, coding_bytes = m * chunk;

    for (int s = 0; s < kStreamSlots; ++s) {
        check(cudaStreamCreate(&streams[s]), "cudaStreamCreate");
        check(cudaMalloc(reinterpret_cast<void **>(&dev_data[s]), data_bytes), "cudaMalloc (slot data buffer)");
        check(cudaMalloc(reinterpret_cast<void **>(&dev_coding[s]), coding_bytes),
              "cudaMalloc (slot coding buffer)");
    }
    check(cudaEventCreateWithFlags(&start, cudaEventBlockingSync), "cudaEventCreateWithFlags");
    check(cudaEventCreateWithFlags(&stop, cudaEventBlockingSync), "cudaEventCreateWithFlags");
    // Blocking synchronisation is a preference, asked for once the device is
    // already in use; a runtime that will not change it then is no failure,
    // so its status is dropped here rather than left for the next launch.
    if (cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync) != cudaSuccess) (void)cudaGetLastError();

    shape = ContextShape{true, k, m, w, packetsize, data_bytes, coding_bytes};
}

void context_cleanup()
{
    if (!shape.live) return;
    for (int s = 0; s < kStreamSlots; ++s) check(cudaStreamDestroy(streams[s]), "cudaStreamDestroy");
    check(cudaEventDestroy(start), "cudaEventDestroy");
    check(cudaEventDestroy(stop), "cudaEventDestroy");
    for (int s = 0; s < kStreamSlots; ++s) check(cudaFree(dev_data[s]), "cudaFree (slot data buffer)");
    for (int s = 0; s < kStreamSlots; ++s) check(cudaFree(dev_coding[s]), "cudaFree (slot coding buffer)");
    for (int s = 0; s < kStreamSlots; ++s) {
        streams[s] = nullptr;
        dev_data[s] = dev_coding[s] = nullptr;
    }
    start = stop = nullptr;
    shape = ContextShape{};
}

bool context_made(int *k, int *m, int *w, int *packetsize)
{
    *k = shape.k;
    *m = shape.m;
    *w = shape.w;
    *packetsize = shape.packetsize;
    return shape.live;
}

void require_context(Engine engine, Direction direction, int k, int m, const ChunkGeometry &g)
{
    const std::string entry = entry_point_name(engine, direction);
    if (!shape.live) refuse("%s: there is no GPU context; call vaskel_cuda_init first", entry.c_str());
    if (int64_t(k) * g.chunk > shape.data_bytes || int64_t(m) * g.chunk > shape.coding_bytes)
        refuse("%s: the GPU context was made for k %d, m %d, w %d, packetsize %d, too small for k %d, m %d "
               "and a chunk of %d bytes; make it with this call's parameters",
               entry.c_str(), shape.k, shape.m, shape.w, shape.packetsize, k, m, g.chunk);
}

ChunkGeometry begin_encode(Engine engine, int k, int m, int w, int size, int packetsize)
{
    const ChunkGeometry g = checked_encode(engine, k, m, w, size, packetsize);
    require_context(engine, Direction::encode, k, m, g);
    return g;
}

bool begin_decode(Engine engine, RebuildRows &plan, ChunkGeometry &g, int k, int m, int w, int *bitmatrix,
                  int *erasures, int size, int packetsize)
{
    g = checked_decode(engine, k, m, w, size, packetsize, erasures);
    require_context(engine, Direction::decode, k, m, g);
    return make_rebuild_rows(plan, k, m, w, bitmatrix, erasures);
}

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
