/*
 * Holds the engines to Jerasure's results, byte for byte. The encode checks compare the tested
 * encoder with both Jerasure and the gm engine on the same data; the decode checks damage copies
 * of known devices and look at what comes back. The outer functions draw the data and bracket the
 * calls with the GPU context's init and cleanup, which the inner ones take as given.
 */
#include "checks.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vaskel_test {

void expect_coding_of_jerasure_and_gm(Encoder encoder, int k, int m, int w, std::vector<int> &bitmatrix,
                                      const Devices &data, int size, int packetsize)
{
    Devices coding = encode_with(encoder, k, m, w, bitmatrix, data, size, packetsize);
    Devices gm = encode_with(vaskel_cuda_gm_bitmatrix_encode, k, m, w, bitmatrix, data, size, packetsize);
    // jerasure_encode takes its devices by non-const reference, so it gets a copy.
    Devices source = data;
    Devices expected = jerasure_encode(k, m, w, bitmatrix, source, size, packetsize);
    for (int i = 0; i < m; ++i) {
        EXPECT_TRUE(coding[i] == expected[i]) << "coding device " << i << " differs from Jerasure's";
        EXPECT_TRUE(coding[i] == gm[i]) << "coding device " << i << " differs from the gm engine's";
    }
}

void expect_encode(Encoder encoder, int k, int m, int w, std::vector<int> &bitmatrix, int size, int packetsize,
                   std::mt19937 &rng)
{
    const Devices data = random_devices(k, size, rng);
    vaskel_cuda_init(k, m, w, packetsize, bitmatrix.data());
    expect_coding_of_jerasure_and_gm(encoder, k, m, w, bitmatrix, data, size, packetsize);
    vaskel_cuda_cleanup();
}

void expect_decode(Decoder decoder, int k, int m, int w, std::vector<int> &bitmatrix, const Devices &original,
                   int size, int packetsize, const ErasurePattern &pattern)
{
    std::vector<int> ids = pattern.ids;
    std::string label = "erasures";
    for (int id : ids) label += " " + std::to_string(id);
    SCOPED_TRACE(label);
    Devices given = original;
    // Lost devices are overwritten, so a decoder that rebuilds nothing can't pass. Ids outside
    // 0..k+m-1 have no device to overwrite and go to the decoder as they are.
    for (int id : ids)
        if (id >= 0 && id < k + m) std::fill(given[id].begin(), given[id].end(), char(0x5A));
    GuardedDevices devices(given, size);
    // The -1 ends the list for the decoder; it is added after the label and the overwriting, which
    // want real ids only.
    ids.push_back(-1);
    const int result = decoder(k, m, w, bitmatrix.data(), 0, ids.data(), devices.pointers(), devices.pointers() + k,
                               size, packetsize);
    // A wrong result returns here, since the devices to compare with depend on it.
    ASSERT_EQ(result, pattern.expected);
    EXPECT_TRUE(devices.guards_intact()) << "a byte outside a device was written";
    const Devices after = devices.contents();
    const Devices &want = result == 0 ? original : given;
    for (int id = 0; id < k + m; ++id) EXPECT_TRUE(after[id] == want[id]) << "device " << id;
}

void expect_decodes(Decoder decoder, int k, int m, int w, std::vector<int> &bitmatrix, int size, int packetsize,
                    std::mt19937 &rng, const std::vector<ErasurePattern> &patterns)
{
    const Devices original = encoded_devices(k, m, w, bitmatrix, size, packetsize, rng);
    vaskel_cuda_init(k, m, w, packetsize, bitmatrix.data());
    for (const ErasurePattern &p : patterns) expect_decode(decoder, k, m, w, bitmatrix, original, size, packetsize, p);
    vaskel_cuda_cleanup();
}

}  // namespace vaskel_test
