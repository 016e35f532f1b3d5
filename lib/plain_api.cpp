// The status-returning calls of vaskel.h: the CPU engine's plans, and the
// encode and decode calls that run the fastest path of the chosen device.
#include <new>

#include "gpu/device_ops.h"
#include "gpu/plain_gpu_path.h"
#include "vaskel.h"
#include "vaskel_cpu/plan.h"

using vaskel::cpu_engine::PlanPtr;

struct vaskel_plan {
    PlanPtr plan;
};

using namespace vaskel::cpu_engine;

extern "C" {

const char *vaskel_strerror(int status)
{
    switch (status) {
    case VASKEL_OK: return "success";
    case VASKEL_ERR_PARAMETER: return "k, m, w, packetsize or the thread count is out of range";
    case VASKEL_ERR_NULL: return "a pointer that must be given is NULL";
    case VASKEL_ERR_SIZE: return "the size is negative or not a whole number of stripes (w * packetsize bytes)";
    case VASKEL_ERR_ERASURES: return "an erased id lies outside the devices, or more than m devices are lost";
    case VASKEL_ERR_SINGULAR: return "the surviving devices do not determine the lost ones";
    case VASKEL_ERR_MEMORY: return "host memory ran short";
    case VASKEL_ERR_FIELD: return "k + m exceeds the 2^w points of GF(2^w)";
    case VASKEL_ERR_DEVICE: return "the GPU runtime failed";
    default: return "unknown status";
    }
}

int vaskel_cpu_encode(int k, int m, int w, const int *bitmatrix, char **data_ptrs, char **coding_ptrs,
                      int64_t size, int packetsize)
{
    PlanPtr plan;
    if (int status = cached_encode_plan(&plan, k, m, w, bitmatrix, packetsize)) return status;
    return run_plan(*plan, data_ptrs, coding_ptrs, size);
}

int vaskel_cpu_decode(int k, int m, int w, const int *bitmatrix, const int *erasures, char **data_ptrs,
                      char **coding_ptrs, int64_t size, int packetsize)
{
    PlanPtr plan;
    if (int status = cached_decode_plan(&plan, k, m, w, bitmatrix, erasures, packetsize)) return status;
    return run_plan(*plan, data_ptrs, coding_ptrs, size);
}

int vaskel_encode(int k, int m, int w, const int *bitmatrix, char **data_ptrs, char **coding_ptrs, int64_t size,
                  int packetsize)
{
    // The CPU engine's checks are the call's: what it would run, a GPU runs.
    PlanPtr plan;
    if (int status = cached_encode_plan(&plan, k, m, w, bitmatrix, packetsize)) return status;
    if (int status = check_run(*plan, data_ptrs, coding_ptrs, size)) return status;
    const auto engine =
        vaskel::chosen_gpu_engine(vaskel::on_gpu(), vaskel::Direction::encode, {k, m, w, packetsize, size}, 0);
    if (!engine) return run_plan(*plan, data_ptrs, coding_ptrs, size);
    try {
        return vaskel::staged_gpu_encode(*engine, k, m, w, bitmatrix, data_ptrs, coding_ptrs, size, packetsize, 0);
    } catch (const std::bad_alloc &) {
        return VASKEL_ERR_MEMORY;
    }
}

int vaskel_decode(int k, int m, int w, const int *bitmatrix, const int *erasures, char **data_ptrs,
                  char **coding_ptrs, int64_t size, int packetsize)
{
    PlanPtr plan;
    if (int status = cached_decode_plan(&plan, k, m, w, bitmatrix, erasures, packetsize)) return status;
    if (int status = check_run(*plan, data_ptrs, coding_ptrs, size)) return status;
    const int64_t lost = int64_t(plan->output_devices.size());
    const auto engine =
        vaskel::chosen_gpu_engine(vaskel::on_gpu(), vaskel::Direction::decode, {k, m, w, packetsize, size}, lost);
    if (!engine) return run_plan(*plan, data_ptrs, coding_ptrs, size);
    try {
        return vaskel::split_gpu_decode(*engine, k, m, w, bitmatrix, erasures, data_ptrs, coding_ptrs, size, packetsize,
                                        0);
    } catch (const std::bad_alloc &) {
        return VASKEL_ERR_MEMORY;
    }
}

int vaskel_plan_encode(vaskel_plan **plan, int k, int m, int w, const int *bitmatrix, int packetsize)
{
    if (plan == nullptr) return VASKEL_ERR_NULL;
    vaskel_plan *made = new (std::nothrow) vaskel_plan;
    if (made == nullptr) return VASKEL_ERR_MEMORY;
    if (int status = cached_encode_plan(&made->plan, k, m, w, bitmatrix, packetsize)) {
        delete made;
        return status;
    }
    *plan = made;
    return VASKEL_OK;
}

int vaskel_plan_decode(vaskel_plan **plan, int k, int m, int w, const int *bitmatrix, const int *erasures,
                       int packetsize)
{
    if (plan == nullptr) return VASKEL_ERR_NULL;
    vaskel_plan *made = new (std::nothrow) vaskel_plan;
    if (made == nullptr) return VASKEL_ERR_MEMORY;
    if (int status = cached_decode_plan(&made->plan, k, m, w, bitmatrix, erasures, packetsize)) {
        delete made;
        return status;
    }
    *plan = made;
    return VASKEL_OK;
}

int vaskel_plan_run(const vaskel_plan *plan, char **data_ptrs, char **coding_ptrs, int64_t size)
{
    if (plan == nullptr) return VASKEL_ERR_NULL;
    return run_plan(*plan->plan, data_ptrs, coding_ptrs, size);
}

int vaskel_plan_run_threads(const vaskel_plan *plan, char **data_ptrs, char **coding_ptrs, int64_t size, int threads)
{
    if (plan == nullptr) return VASKEL_ERR_NULL;
    return run_plan(*plan->plan, data_ptrs, coding_ptrs, size, threads);
}

void vaskel_plan_free(vaskel_plan *plan) { delete plan; }

int vaskel_set_threads(int threads) { return set_threads(threads); }

const char *vaskel_device_name(void) { return vaskel::device().name(); }

}  // extern "C"
