// A kernel that cannot fit in 32 registers: forty 64-bit values live at once.
// The spill check must fail on it (tests/cuda/kernel_spills_fault.sh).
__global__ void spilling_kernel(const unsigned long long *in, unsigned long long *out, int n) {
    unsigned long long v[40];
#pragma unroll
    for (int i = 0; i < 40; ++i) v[i] = in[i * n + threadIdx.x];
#pragma unroll
    for (int r = 0; r < 8; ++r) {
#pragma unroll
        for (int i = 0; i < 40; ++i) v[i] ^= v[(i * 7 + r) % 40] * (r + 3);
    }
#pragma unroll
    for (int i = 0; i < 40; ++i) out[i * n + threadIdx.x] = v[i];
}
