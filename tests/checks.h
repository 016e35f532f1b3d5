// GoogleTest checks of the library's engines against Jerasure, made of the
// fixtures of support.h.
#pragma once

#include "support.h"

namespace vaskel_test {

// Encodes `data` with `encoder` and with the gm encoder, on the context the
// caller made, and expects both to give Jerasure's coding devices.
void expect_coding_of_jerasure_and_gm(Encoder encoder, int k, int m, int w, std::vector<int> &bitmatrix,
                                      const Devices &data, int size, int packetsize);

// expect_coding_of_jerasure_and_gm of k random data devices, in a GPU
// context made for the geometry.
void expect_encode(Encoder encoder, int k, int m, int w, std::vector<int> &bitmatrix, int size, int packetsize,
                   std::mt19937 &rng);

// One call of `decoder`, on the context the caller made, with guarded copies
// of the k + m `original` devices, those the pattern names overwritten first.
// Expects its result, every device as it was (for -1: as it was given) and no
// byte written outside a device.
void expect_decode(Decoder decoder, int k, int m, int w, std::vector<int> &bitmatrix, const Devices &original,
                   int size, int packetsize, const ErasurePattern &pattern);

// expect_decode of each pattern in turn, in one GPU context made for the
// geometry, on the encoded_devices of k random data devices.
void expect_decodes(Decoder decoder, int k, int m, int w, std::vector<int> &bitmatrix, int size, int packetsize,
                    std::mt19937 &rng, const std::vector<ErasurePattern> &patterns);

}  // namespace vaskel_test
