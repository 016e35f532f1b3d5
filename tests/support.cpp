/*
 * Builds what the tests feed the engines and the reference they are measured by. Bitmatrices and
 * device bytes come from the caller's generator or the library, Jerasure computes the expected
 * coding devices, and encode_with wraps an engine call in the staging its buffers need. Devices
 * are plain byte vectors throughout, data devices first and coding devices after them.
 * GuardedDevices puts known bytes around each one to show writes outside it.
 */
#include "support.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <jerasure.h>
}

namespace vaskel_test {

std::vector<int> cauchy_bitmatrix(int k, int m, int w)
{
    // m * w rows of k * w entries; the cast makes the whole product a size_t.
    std::vector<int> result(size_t(k) * m * w * w);
    if (vaskel_cauchy_bitmatrix(k, m, w, result.data()) != VASKEL_OK) throw std::invalid_argument("Cauchy geometry");
    return result;
}

std::vector<int> random_bitmatrix(int k, int m, int w, std::mt19937 &rng, bool twos)
{
    // Both bounds are included, so with `twos` an entry is 0, 1 or 2, each equally likely.
    std::uniform_int_distribution<int> bit(0, twos ? 2 : 1);
    std::vector<int> matrix(size_t(k) * m * w * w);
    for (int &e : matrix) e = bit(rng);
    return matrix;
}

std::vector<char> random_bytes(size_t n, std::mt19937 &rng)
{
    std::vector<char> bytes(n);
    size_t i = 0;
    // One draw fills four bytes and the tail takes one draw per byte: 10 bytes use 2 + 2 draws.
    // Changing this shifts everything drawn later from the same generator.
    for (; i + 4 <= n; i += 4) {
        uint32_t v = rng();
        std::memcpy(&bytes[i], &v, 4);
    }
    for (; i < n; ++i) bytes[i] = static_cast<char>(rng());
    return bytes;
}

Devices random_devices(int count, int size, std::mt19937 &rng)
{
    Devices devices;
    for (int i = 0; i < count; ++i) devices.push_back(random_bytes(size_t(size), rng));
    return devices;
}

// The pointers hold only while the devices are neither resized nor destroyed.
std::vector<char *> pointers(Devices &devices)
{
    std::vector<char *> p;
    for (auto &d : devices) p.push_back(d.data());
    return p;
}

Devices jerasure_encode(int k, int m, int w, const std::vector<int> &bitmatrix, Devices &data, int size,
                        int packetsize)
{
    Devices coding(size_t(m), std::vector<char>(static_cast<size_t>(size)));
    // An empty device has nothing to code, so Jerasure is not called and m empty devices go back.
    if (size == 0) return coding;
    std::vector<char *> d = pointers(data), c = pointers(coding);
    std::vector<int> bits(bitmatrix);
    // Jerasure reads set entries as exactly 1.
    for (int &b : bits) b = b != 0;
    jerasure_bitmatrix_encode(k, m, w, bits.data(), d.data(), c.data(), size, packetsize);
    return coding;
}

Devices encoded_devices(int k, int m, int w, const std::vector<int> &bitmatrix, int size, int packetsize,
                        std::mt19937 &rng)
{
    Devices devices = random_devices(k, size, rng);
    Devices coding = jerasure_encode(k, m, w, bitmatrix, devices, size, packetsize);
    // Appending makes the position the device id: coding device i is at k + i, as the erasure
    // patterns count.
    devices.insert(devices.end(), coding.begin(), coding.end());
    return devices;
}

StagingBuffers::StagingBuffers(int k, int m, const vaskel::ChunkGeometry &g)
{
    if (mallocHost(reinterpret_cast<void **>(&data), unsigned(vaskel::staging_bytes(g, k)), 0, false) != 0 ||
        mallocHost(reinterpret_cast<void **>(&coding), unsigned(vaskel::staging_bytes(g, m)), 0, false) != 0)
        throw std::runtime_error("mallocHost failed");
}

StagingBuffers::~StagingBuffers()
{
    // A destructor must not throw, so a failed free ends the test process.
    if (freeHost(data, 0) != 0 || freeHost(coding, 0) != 0) std::abort();
}

Devices encode_with(Encoder encoder, int k, int m, int w, std::vector<int> &bitmatrix, const Devices &data,
                    int size, int packetsize)
{
    // The same chunk geometry must size the buffers, lay the data out and read the coding back, or
    // devices would be cut at the wrong places.
    const vaskel::ChunkGeometry g = vaskel::chunk_geometry(w, packetsize, size);
    StagingBuffers staging(k, m, g);
    std::vector<const char *> d;
    for (const auto &device : data) d.push_back(device.data());
    vaskel::stage_chunk_major(g, k, d.data(), staging.data);
    // The encoder wants arrays of pointers; here each array has one entry, the start of a staging
    // buffer that holds all its devices chunk by chunk.
    char *ds = staging.data, *cs = staging.coding;
    encoder(k, m, w, bitmatrix.data(), &ds, &cs, size, packetsize);
    Devices coding(size_t(m), std::vector<char>(static_cast<size_t>(size)));
    vaskel::unstage_chunk_major(g, m, staging.coding, pointers(coding).data());
    return coding;
}

GuardedDevices::GuardedDevices(const Devices &devices, int size) : size_(size)
{
    for (const auto &d : devices) {
        std::vector<char> b(size_t(size) + 2 * kGuard, kGuardByte);
        // Takes exactly `size` bytes, so each device must have at least that many. At size 0 the
        // two guards simply adjoin.
        std::copy(d.begin(), d.begin() + size, b.begin() + kGuard);
        buffers_.push_back(std::move(b));
    }
    // Callers get the first byte after the leading guard, so a write at index -1 or `size` lands
    // in a guard.
    for (auto &b : buffers_) pointers_.push_back(b.data() + kGuard);
}

Devices GuardedDevices::contents() const
{
    Devices devices;
    for (const auto &b : buffers_) devices.emplace_back(b.begin() + kGuard, b.begin() + kGuard + size_);
    return devices;
}

bool GuardedDevices::guards_intact() const
{
    auto guard = [](char c) { return c == kGuardByte; };
    // The trailing guard is found from the end of the buffer, so the device's size does not matter
    // here.
    for (const auto &b : buffers_)
        if (!std::all_of(b.begin(), b.begin() + kGuard, guard) || !std::all_of(b.end() - kGuard, b.end(), guard))
            return false;
    return true;
}

std::vector<ErasurePattern> erasure_kinds_k4_m3()
{
    // With k 4 and m 3, ids 0..3 are data and 4..6 coding, so 7 is the first id out of range. A
    // repeated id counts as one loss.
    return {{{}, 0},             // none
            {{1, 3}, 0},         // data only
            {{5}, 0},            // coding only
            {{0, 5}, 0},         // both: coding device 1 from rebuilt data device 0
            {{6, 0, 2}, 0},      // exactly m, out of order
            {{2, 2, 2}, 0},      // one device named three times
            {{0, 1, 4, 5}, -1},  // m + 1
            {{0, 7}, -1},        // an id past the devices
            {{1, -3}, -1}};      // a negative id
}

}  // namespace vaskel_test
