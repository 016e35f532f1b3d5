// What the suites and the bench share, with no test framework in it:
// bitmatrices, random devices, the chunk-major staging the encoders take,
// and Jerasure's own answers. The checks built on them are in checks.h.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "chunk_layout.h"
#include "engine_limits.h"
#include "vaskel.h"

namespace vaskel_test {

// The Cauchy bitmatrix of the encoder (vaskel_cauchy_bitmatrix).
std::vector<int> cauchy_bitmatrix(int k, int m, int w);

// m*w by k*w entries drawn from {0, 1}, or from {0, 1, 2} when twos is set.
std::vector<int> random_bitmatrix(int k, int m, int w, std::mt19937 &rng, bool twos = false);

std::vector<char> random_bytes(size_t n, std::mt19937 &rng);

// Devices of `size` bytes each, one vector per device.
using Devices = std::vector<std::vector<char>>;
Devices random_devices(int count, int size, std::mt19937 &rng);
std::vector<char *> pointers(Devices &devices);

// jerasure_bitmatrix_encode of the data devices.
Devices jerasure_encode(int k, int m, int w, const std::vector<int> &bitmatrix, Devices &data, int size,
                        int packetsize);

// k random data devices followed by their m coding devices from Jerasure:
// the devices a decoder must give back.
Devices encoded_devices(int k, int m, int w, const std::vector<int> &bitmatrix, int size, int packetsize,
                        std::mt19937 &rng);

// Page-locked chunk-major staging buffers for k data and m coding devices
// of the geometry, as the encoders take them (vaskel::stage_chunk_major).
struct StagingBuffers {
    char *data = nullptr;
    char *coding = nullptr;
    StagingBuffers(int k, int m, const vaskel::ChunkGeometry &g);
    ~StagingBuffers();
    StagingBuffers(const StagingBuffers &) = delete;
    StagingBuffers &operator=(const StagingBuffers &) = delete;
};

// Encodes the data devices with one of the library's encoders through
// staging, the way the encoder tool does, and returns the coding devices.
using Encoder = void (*)(int, int, int, int *, char **, char **, int, int);
Devices encode_with(Encoder encoder, int k, int m, int w, std::vector<int> &bitmatrix, const Devices &data,
                    int size, int packetsize);

// Device buffers as a decoder takes them, one per device, each with guard
// bytes before and after its `size` bytes so that a stray write shows.
class GuardedDevices {
public:
    static constexpr int kGuard = 64;
    static constexpr char kGuardByte = char(0xA5);
    GuardedDevices(const Devices &devices, int size);
    char **pointers() { return pointers_.data(); }
    Devices contents() const;  // the `size` bytes of every device
    bool guards_intact() const;

private:
    int size_;
    Devices buffers_;
    std::vector<char *> pointers_;
};

// The decoders' shared signature.
using Decoder = int (*)(int, int, int, int *, int, int *, char **, char **, int, int);

// Devices to lose, and what a decoder must answer.
struct ErasurePattern {
    std::vector<int> ids;  // without the closing -1
    int expected;          // 0, or -1 with every buffer left as it was
};

// The kinds of erasure list a decoder meets, for k 4 and m 3: from none to
// m + 1 lost devices, repeated ids and ids outside the devices.
std::vector<ErasurePattern> erasure_kinds_k4_m3();

}  // namespace vaskel_test
