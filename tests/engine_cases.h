// What the engine suites (gm, sm, sssm) share: the geometries every engine
// takes, the bitmatrices they are tried with, and one way to make a call a
// death test expects to be refused. Each suite adds only the geometries of
// its own limits.
#pragma once

#include <ostream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine_limits.h"
#include "support.h"

namespace vaskel_test {

// cauchy: the tools' matrix (a random one where k + m leave GF(2^w));
// twos: about half of its 1s written as 2; zero_row: bit-row 1 of coding
// device 0 takes no data bit; edge_rows: that, and rows w-1 and m*w-1 all
// ones; ones: every entry set; twin_coding_rows: coding device 1's rows
// those of coding device 0, so that survivors holding both are singular;
// zero: nothing set, so that every data device is undecodable.
enum class Matrix { cauchy, random, twos, zero_row, edge_rows, ones, twin_coding_rows, zero };

struct EngineGeometry {
    const char *name;
    int k, m, w, packetsize;
    int stripes;  // bytes per device = stripes * w * packetsize
    Matrix matrix;

    int size() const { return stripes * w * packetsize; }
};

inline std::ostream &operator<<(std::ostream &os, const EngineGeometry &g) { return os << g.name; }

std::vector<int> geometry_bitmatrix(const EngineGeometry &g, std::mt19937 &rng);

// Geometries within every engine's limits: size 0, short last chunks, exact
// chunk multiples, several chunk groups, k 1, w 1 and 32, entries of two.
// Chunks are 4096 stripes; w 4 and packetsize 8 make them 128 KiB.
std::vector<EngineGeometry> shared_geometries();

// The shared geometries followed by a suite's own.
std::vector<EngineGeometry> with_shared(const std::vector<EngineGeometry> &own);

// A geometry and the erasure patterns a decoder meets on it, one after
// another in one GPU context.
struct DecodeCase {
    EngineGeometry g;
    std::vector<ErasurePattern> patterns;
};

inline std::ostream &operator<<(std::ostream &os, const DecodeCase &c) { return os << c.g.name; }

// The test names of a suite of either: the geometry's name.
struct CaseName {
    std::string operator()(const ::testing::TestParamInfo<EngineGeometry> &info) const { return info.param.name; }
    std::string operator()(const ::testing::TestParamInfo<DecodeCase> &info) const { return info.param.g.name; }
};

// expect_encode and expect_decodes (checks.h) of the geometry's bitmatrix,
// with random devices of a seed the geometry fixes.
void expect_encode(Encoder encoder, const EngineGeometry &g);
void expect_decodes(Decoder decoder, const DecodeCase &c);

// The GPU context a refused call is made in: none, one made for the call's
// own parameters, or one for k 4, m 2, w 8, packetsize 8.
enum class Context { none, own, k4_m2_w8_p8 };

// Makes one engine call on tiny buffers, which a call must refuse before it
// touches them, with `lost` (at most 8 ids) as the erasures of a decode;
// ends the process with status 0 if the call returns. For EXPECT_EXIT.
[[noreturn]] void call_and_exit(vaskel::Engine engine, vaskel::Direction direction, int k, int m, int w, int size,
                                int packetsize, Context context, std::vector<int> lost = {});

}  // namespace vaskel_test
