// Every limit of the engines, and the predicates that apply them. In the
// manner of CUTLASS's can_implement, a predicate looks only at the geometry
// (and, for a decode, how many devices are lost) and returns nothing or the
// reason the call cannot run. The engines' refusals, the tools and the tests
// all ask these, so that they can never disagree. Plain C++ with no device
// code, so that the tools can include it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vaskel {

constexpr int kStripesPerChunk = 4096;
constexpr int kStreamSlots = 4;
constexpr int kThreadsPerBlock = 256;
// The library's sizes are 32-bit ints: every byte count stays below this.
constexpr int64_t kByteLimit = int64_t(1) << 31;

// The sm and sssm engines stage one 8-byte word a thread of each source
// device in shared memory: a block covers kStagedBlockBytes of each, and a
// device of compute capability 7.5 gives a block kSharedPerBlock.
constexpr int kStagedBlockBytes = kThreadsPerBlock * 8;
constexpr int kSharedPerBlock = 48 * 1024;
constexpr int kMaxStagedSources = kSharedPerBlock / kStagedBlockBytes;  // k up to 24

// Capacities of the constant arrays: sm's byte masks (one a bitmatrix entry)
// and sssm's schedule (k*w + 1 entries a row).
constexpr int kMaskBytes = 12288;
constexpr int kScheduleEntries = 6144;

// Bytes of one chunk of a device, the unit the GPU engines stream: 4096
// stripes of w * packetsize bytes (exact for any int w and packetsize).
constexpr int64_t chunk_bytes(int64_t w, int64_t packetsize) { return w * packetsize * kStripesPerChunk; }

// Whether packets of this many bytes can be coded: a positive multiple of
// 8, the word every packet is coded in (Jerasure's schedule coding asks
// the same).
constexpr bool packetsize_fits(int64_t packetsize) { return packetsize > 0 && packetsize % 8 == 0; }

// The points of GF(2^w), w 1 to 32.
constexpr int64_t field_points(int64_t w) { return int64_t(1) << w; }

// Whether GF(2^w) has the k + m distinct points the Cauchy matrix needs
// (k, m positive, w 1 to 32); without them the divisors leave the field.
constexpr bool cauchy_fits(int64_t k, int64_t m, int64_t w)
{
    return k > 0 && m > 0 && w >= 1 && w <= 32 && k + m <= field_points(w);
}

// Whether devices of `size` bytes are a whole number of stripes of w *
// packetsize bytes, as every engine codes them (w and packetsize positive).
constexpr bool whole_stripes(int64_t w, int64_t packetsize, int64_t size)
{
    return w > 0 && packetsize > 0 && size >= 0 && size % (w * packetsize) == 0;
}

// The w a Cauchy code of k + m devices runs with when w is asked for: w
// itself, or the smallest field above it that holds the k + m points (the
// values 2 to 8 the tools have always chosen up to 256 devices, and a valid
// matrix beyond; GF(2^32) holds any two ints). The tools and the Python
// package raise w by this rule alone.
constexpr int64_t cauchy_w(int64_t k, int64_t m, int64_t w)
{
    while (k > 0 && m > 0 && w >= 1 && w < 32 && !cauchy_fits(k, m, w)) ++w;
    return w;
}

// a * b, held at INT64_MAX (or INT64_MIN) where it would overflow, so that
// no product of absurd parameters wraps into a small one: every product of
// k, m, w and packetsize is formed with it before it is compared.
int64_t saturating_product(int64_t a, int64_t b);

enum class Engine { gm, sm, sssm };
enum class Direction { encode, decode };

// Every GPU engine, in the order their names are listed.
constexpr Engine kGpuEngines[] = {Engine::gm, Engine::sm, Engine::sssm};

// Why a geometry lies outside the plain API's range, naming the parameter to
// change ("packetsize (12) must be a positive multiple of 8"): k and m
// positive with k + m an int, w 1 to 32, packetsize a positive multiple of
// 8, the bitmatrix of m*w by k*w ints below 2^31 bytes and, to decode, the
// survivors' k*w by k*w matrix too.
std::optional<std::string> plain_geometry_fault(int64_t k, int64_t m, int64_t w, int64_t packetsize,
                                                Direction direction);

// "gm", "sm" or "sssm"; and the engine of such a name, if there is one.
const char *engine_name(Engine engine);
std::optional<Engine> engine_named(const std::string &name);

// "vaskel_cuda_sm_bitmatrix_decode" and the like.
std::string entry_point_name(Engine engine, Direction direction);

// The parameters of one call, in 64 bits so that a tool can ask about values
// no int holds. size is the bytes of every device.
struct CallGeometry {
    int64_t k = 0, m = 0, w = 0, packetsize = 0, size = 0;
};

// Why a call cannot run. Most reasons follow the entry point's name
// ("vaskel_cuda_gm_bitmatrix_encode: <reason>"); the two that Jerasure's own
// encoder and decoder give, a packetsize that is no multiple of 8 and a size
// that is no whole number of stripes, follow the Jerasure call's name
// ("jerasure_bitmatrix_encode - <reason>"), since callers parse those.
struct Refusal {
    bool jerasure_voice = false;
    std::string reason;
};

// Whether `engine` can encode chunk-major staging buffers of this geometry.
std::optional<Refusal> can_encode(Engine engine, const CallGeometry &g);

// Whether `engine` can rebuild `lost` devices of per-device buffers of this
// geometry. A call uploads the rows of at most m lost devices (more are
// undecodable, and the call answers -1), so lost counts up to m.
std::optional<Refusal> can_decode(Engine engine, const CallGeometry &g, int64_t lost);

// Whether a GPU context can be made for the geometry (size plays no part).
std::optional<Refusal> can_make_context(const CallGeometry &g);

// The most bytes of every device one GPU engine call takes: whole chunks, as
// many as keep an encode's chunk-major staging of the k (or m) devices, or a
// decode's device buffers, below 2^31 bytes; 0 when not even one chunk fits
// (no context can be made then either).
int64_t largest_gpu_call(Direction direction, int64_t k, int64_t m, int64_t w, int64_t packetsize);

// The one engine choice of the plain API and of both tools. On a GPU: the gm
// engine when its limits admit the call (one GPU call's share of it, as
// largest_gpu_call splits it) and a context can be made for it; gm has the
// fewest limits of the three (no shared-memory or constant-array rule), and
// it is the engine the encoder has always run. Otherwise, and always off the
// GPU, none: the CPU engine, which takes every geometry and on a CPU is the
// fastest by far. `lost` is the devices a decode rebuilds.
std::optional<Engine> chosen_gpu_engine(bool on_gpu, Direction direction, const CallGeometry &g, int64_t lost);

// The line a refusing entry point prints: the reason after the entry
// point's name and ": ", or after the Jerasure call's name and " - ".
std::string refusal_line(Engine engine, Direction direction, const Refusal &refusal);

}  // namespace vaskel
