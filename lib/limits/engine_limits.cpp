/*
 * Decides whether a coding call of a given geometry can run, and words the reason when it cannot.
 * can_encode and can_decode both go through engine_rules, which applies the rules common to all
 * engines and then the extra ones of sm or sssm; the first rule broken ends the chain. An empty
 * optional means the geometry is accepted, so a result that tests true is a refusal.
 * chosen_gpu_engine combines these checks with largest_gpu_call, and refusal_line turns a refusal
 * into the printed line. Nothing here keeps state between calls, but the order of the tests
 * matters, since later products rely on bounds set by earlier ones.
 */
#include "engine_limits.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace vaskel {

int64_t saturating_product(int64_t a, int64_t b)
{
    int64_t p;
    // Overflow needs two nonzero factors, so their signs alone tell which end to hold at: -1 times
    // INT64_MIN gives INT64_MAX.
    if (__builtin_mul_overflow(a, b, &p)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
    return p;
}

namespace {

// The attribute has the compiler check the arguments against the format, which is why 64-bit
// values go in with PRId64.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    // vsnprintf cuts a longer message at 511 characters and still terminates it.
    char line[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    return line;
}

std::optional<Refusal> because(std::string reason) { return Refusal{false, std::move(reason)}; }

int64_t stripe_of(const CallGeometry &g) { return saturating_product(g.w, g.packetsize); }
int64_t chunk_of(const CallGeometry &g) { return saturating_product(stripe_of(g), kStripesPerChunk); }
// Rounds up, so a short last chunk counts as one: 3.5 chunks of data give 4. The chunk must be
// positive, which chunk_rules establishes before it calls this.
int64_t chunks_of(const CallGeometry &g)
{
    const int64_t chunk = chunk_of(g);
    return g.size / chunk + (g.size % chunk != 0 ? 1 : 0);
}

// Tests the upper end only. A negative count passes, so callers check signs separately.
std::optional<Refusal> below_limit(const char *what, int64_t bytes)
{
    if (bytes < kByteLimit) return std::nullopt;
    return because(format("%s is %" PRId64 " bytes; byte counts must stay below 2^31", what, bytes));
}

// What every engine needs, in the order the engines have always refused:
// packetsize, then size, then the byte counts.
std::optional<Refusal> chunk_rules(Engine engine, Direction direction, const CallGeometry &g)
{
    // The mask also catches negative values that are no multiple of 8. Zero passes here and is
    // refused by the stripe test below.
    if (g.packetsize & 7) {
        const char *test = engine == Engine::gm ? "is not divisible by sizeof(long)" : "% sizeof(long) != 0";
        return Refusal{true, format("packetsize(%" PRId64 ") %s", g.packetsize, test)};
    }
    if (auto r = below_limit("packetsize", g.packetsize)) return r;
    const int64_t stripe = stripe_of(g);
    if (stripe <= 0) return because(format("w * packetsize is %" PRId64 "; it must be positive", stripe));
    // Both negative pass the test above, yet no kernel can count packets or
    // bit-rows with them.
    if (g.w < 0)
        return because(
            format("w (%" PRId64 ") and packetsize (%" PRId64 ") must be positive", g.w, g.packetsize));
    // A stripe of 2^31 bytes or more may be a saturated product, whose remainder would mean
    // nothing; it skips this test and is refused by the chunk limit instead.
    if (stripe < kByteLimit && g.size % stripe != 0)
        return Refusal{true, format("size(%" PRId64 ") %% (packetsize(%" PRId64 ")*w(%" PRId64 "))) != 0", g.size,
                                    g.packetsize, g.w)};
    // Only negative whole multiples of the stripe get this far, because other negative sizes leave
    // a remainder above.
    if (g.size < 0) return because(format("size is %" PRId64 "; it must not be negative", g.size));
    if (auto r = below_limit("size", g.size)) return r;
    if (g.k <= 0 || g.m <= 0)
        return because(format("k (%" PRId64 ") and m (%" PRId64 ") must be positive", g.k, g.m));

    // In this order each product is formed only once its factors are known
    // to be small.
    const int64_t chunk = chunk_of(g);
    if (auto r = below_limit("the chunk (w * packetsize * 4096)", chunk)) return r;
    if (auto r = below_limit("k * chunk", saturating_product(g.k, chunk))) return r;
    if (auto r = below_limit("m * chunk", saturating_product(g.m, chunk))) return r;
    // The inner products m * w and k * w cannot overflow: packetsize is at least 8 by now, so a
    // chunk is at least w * 32768 bytes, and the two limits above keep m * w and k * w below
    // 65536.
    if (auto r = below_limit("the bitmatrix (m*w*k*w*4)", saturating_product(saturating_product(g.m * g.w, g.k * g.w), 4))) return r;
    // Only an encode stages all devices in one buffer. With w 8 and packetsize 2048 a chunk is 64
    // MiB, so k 10 fits 3 chunks (1920 MiB) and is refused at 4 (2560 MiB).
    if (direction == Direction::encode) {
        const int64_t chunks = chunks_of(g);
        if (auto r = below_limit("the data staging buffer (k * chunk * chunks)", saturating_product(g.k * chunk, chunks)))
            return r;
        if (auto r = below_limit("the coding staging buffer (m * chunk * chunks)", saturating_product(g.m * chunk, chunks)))
            return r;
    }
    return std::nullopt;
}

// The block layout of the engines that stage their sources in shared
// memory: a stripe must divide a block, or blocks would mix stripes, and the
// k staged words of a thread must fit the block's shared memory.
std::optional<Refusal> staged_block_rules(const CallGeometry &g)
{
    const int64_t stripe = stripe_of(g);
    // With w 8, packetsize 256 gives a stripe of 2048 and passes, and packetsize 64 puts four
    // stripes in a block. Packetsize 512 gives 4096, larger than the block, and is refused.
    if (kStagedBlockBytes % stripe != 0)
        return because(format("w * packetsize is %" PRId64
                             " bytes; it must divide %d, the bytes one block covers of each device",
                             stripe, kStagedBlockBytes));
    const int64_t shared = g.k * kStagedBlockBytes;
    if (shared > kSharedPerBlock)
        return because(format("k * %d is %" PRId64 " bytes of shared memory per block; at most %d fit (k up to %d)",
                             kStagedBlockBytes, shared, kSharedPerBlock, kMaxStagedSources));
    return std::nullopt;
}

// A call's masks always take m*w*k*w bytes: a decode's lost devices fill at
// most m blocks of w rows, and the rest are zeros.
std::optional<Refusal> mask_rules(const CallGeometry &g)
{
    // For k 10, m 4, w 8 this is 2560. At w 8 the limit admits k * m up to 192.
    const int64_t bytes = g.m * g.w * g.k * g.w;
    if (bytes > kMaskBytes)
        return because(format("m*w*k*w is %" PRId64 "; the sm engine's masks hold at most %d (CONST_DEV_BITMATRIX_CHAR)",
                             bytes, kMaskBytes));
    return std::nullopt;
}

// A schedule holds `rows` rows of k*w + 1 entries.
std::optional<Refusal> schedule_rules(const CallGeometry &g, int64_t rows)
{
    // For k 10 and w 8 a row takes 81 entries, so an encode with m 4 needs 32 * 81 = 2592.
    const int64_t row_entries = g.k * g.w + 1;
    const int64_t entries = rows * row_entries;
    if (entries > kScheduleEntries)
        return because(format("the schedule needs %" PRId64 " entries (%" PRId64 " rows of k*w + 1 = %" PRId64
                             "); ConstSchdeuleDevMatrixData holds %d",
                             entries, rows, row_entries, kScheduleEntries));
    return std::nullopt;
}

// chunk_rules must come first: the staged rules divide by the stripe and multiply k, m and w
// without saturation. An encode does not read lost.
std::optional<Refusal> engine_rules(Engine engine, Direction direction, const CallGeometry &g, int64_t lost)
{
    if (auto r = chunk_rules(engine, direction, g)) return r;
    if (engine == Engine::gm) return std::nullopt;
    if (auto r = staged_block_rules(g)) return r;
    if (engine == Engine::sm) return mask_rules(g);
    // A decode's schedule grows with the devices lost, so sssm may accept one lost device where it
    // refuses several.
    const int64_t blocks = direction == Direction::encode ? g.m : (lost < g.m ? lost : g.m);
    return schedule_rules(g, blocks * g.w);
}

}  // namespace

std::optional<std::string> plain_geometry_fault(int64_t k, int64_t m, int64_t w, int64_t packetsize,
                                                Direction direction)
{
    if (k <= 0) return format("k (%" PRId64 ") must be 1 or more", k);
    if (m <= 0) return format("m (%" PRId64 ") must be 1 or more", m);
    if (k + m > INT32_MAX) return format("k + m (%" PRId64 ") must stay below 2^31", k + m);
    if (w < 1 || w > 32) return format("w (%" PRId64 ") must be 1 to 32", w);
    if (!packetsize_fits(packetsize))
        return format("packetsize (%" PRId64 ") must be a positive multiple of 8", packetsize);
    if (packetsize > INT32_MAX) return format("packetsize (%" PRId64 ") must stay below 2^31", packetsize);
    // The larger of k and m is the one to lower: the most of it that keeps
    // m*w*k*w ints below 2^31 bytes beside the other.
    const int64_t bytes = saturating_product(saturating_product(m * w, k * w), 4);
    if (bytes >= kByteLimit) {
        const bool k_larger = k >= m;
        // Dividing kByteLimit - 1 keeps the result strictly below the limit. With k 6000, m 100, w
        // 32 the matrix takes 2457600000 bytes, and 2147483647 / 409600 gives at most k 5242.
        const int64_t most = (kByteLimit - 1) / saturating_product(4 * w * w, k_larger ? m : k);
        return format("%s (%" PRId64 ") makes the bitmatrix (m*w by k*w ints) %" PRId64
                      " bytes; at most %" PRId64 " keeps it below 2^31 with %s %" PRId64 " and w %" PRId64,
                      k_larger ? "k" : "m", k_larger ? k : m, bytes, most, k_larger ? "m" : "k", k_larger ? m : k, w);
    }
    // This can fail where the bitmatrix passed, since it grows with the square of k: k 3000, m 1,
    // w 8 makes a bitmatrix of 768000 bytes but a survivors' matrix of 2304000000.
    const int64_t survivors = saturating_product(saturating_product(k * w, k * w), 4);
    if (direction == Direction::decode && survivors >= kByteLimit) {
        // 23170 columns are the most whose square of ints stays below 2^31 bytes.
        constexpr int64_t most = 23170;
        static_assert(4 * most * most < kByteLimit && 4 * (most + 1) * (most + 1) >= kByteLimit);
        // The division rounds down to whole devices: at w 8 the most is 2896, which makes 23168
        // columns.
        return format("k (%" PRId64 ") makes the survivors' matrix (k*w by k*w ints) %" PRId64
                      " bytes to decode; at most %" PRId64 " keeps it below 2^31 with w %" PRId64,
                      k, survivors, most / w, w);
    }
    return std::nullopt;
}

const char *engine_name(Engine engine)
{
    switch (engine) {
    case Engine::gm: return "gm";
    case Engine::sm: return "sm";
    case Engine::sssm: return "sssm";
    }
    // Reached only by a value that is none of the enumerators.
    return "";
}

std::optional<Engine> engine_named(const std::string &name)
{
    // Compares against engine_name, so the spellings stay in one place. The match is exact, case
    // included.
    for (Engine e : kGpuEngines)
        if (name == engine_name(e)) return e;
    return std::nullopt;
}

std::string entry_point_name(Engine engine, Direction direction)
{
    return std::string("vaskel_cuda_") + engine_name(engine) + "_bitmatrix_" +
           (direction == Direction::encode ? "encode" : "decode");
}

std::optional<Refusal> can_encode(Engine engine, const CallGeometry &g)
{
    return engine_rules(engine, Direction::encode, g, 0);
}

std::optional<Refusal> can_decode(Engine engine, const CallGeometry &g, int64_t lost)
{
    return engine_rules(engine, Direction::decode, g, lost);
}

std::optional<Refusal> can_make_context(const CallGeometry &g)
{
    if (g.k <= 0 || g.m <= 0)
        return because(format("k (%" PRId64 ") and m (%" PRId64 ") must be positive", g.k, g.m));
    const int64_t stripe = stripe_of(g);
    if (stripe <= 0) return because(format("w * packetsize is %" PRId64 "; it must be positive", stripe));
    const int64_t chunk = chunk_of(g);
    // Saturation matters here, as chunk has not been bounded yet: an overflowing product is held
    // at INT64_MAX and fails the limit below.
    const int64_t data_bytes = saturating_product(g.k, chunk), coding_bytes = saturating_product(g.m, chunk);
    if (data_bytes >= kByteLimit || coding_bytes >= kByteLimit)
        return because(format("a slot buffer (k * chunk %" PRId64 ", m * chunk %" PRId64
                             " bytes) must stay below 2^31 bytes",
                             data_bytes, coding_bytes));
    return std::nullopt;
}

int64_t largest_gpu_call(Direction direction, int64_t k, int64_t m, int64_t w, int64_t packetsize)
{
    if (k <= 0 || m <= 0 || w <= 0 || packetsize <= 0) return 0;
    const int64_t chunk = chunk_of(CallGeometry{k, m, w, packetsize, 0});
    // An encode must fit the larger of its two staging buffers, while a decode's buffers hold one
    // device each.
    const int64_t devices = direction == Direction::encode ? (k > m ? k : m) : 1;
    // The division gives whole chunks, and 0 when one chunk of all the devices is already too
    // large. With 64 MiB chunks and k 10 it gives 3 chunks, 192 MiB of each device; a decode gets
    // 31 chunks.
    return (kByteLimit - 1) / saturating_product(chunk, devices) * chunk;
}

std::optional<Engine> chosen_gpu_engine(bool on_gpu, Direction direction, const CallGeometry &g, int64_t lost)
{
    if (!on_gpu || g.size <= 0 || (direction == Direction::decode && lost <= 0)) return std::nullopt;
    CallGeometry call = g;
    const int64_t largest = largest_gpu_call(direction, g.k, g.m, g.w, g.packetsize);
    // can_make_context returns a reason when it refuses, so true here means that no context can be
    // made.
    if (largest <= 0 || can_make_context(g)) return std::nullopt;
    // Without this cap a long encode would be refused for its staging size, although each of its
    // shares fits.
    if (call.size > largest) call.size = largest;
    const auto refusal = direction == Direction::encode ? can_encode(Engine::gm, call)
                                                        : can_decode(Engine::gm, call, lost);
    if (refusal) return std::nullopt;
    return Engine::gm;
}

std::string refusal_line(Engine engine, Direction direction, const Refusal &refusal)
{
    // The engine plays no part in this form of the line; only the direction selects the Jerasure
    // name.
    if (refusal.jerasure_voice)
        return std::string("jerasure_bitmatrix_") + (direction == Direction::encode ? "encode" : "decode") + " - " +
               refusal.reason;
    return entry_point_name(engine, direction) + ": " + refusal.reason;
}

}  // namespace vaskel
