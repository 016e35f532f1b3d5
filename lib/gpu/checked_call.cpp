/*
 * Lets a call through to its chunk geometry only after the engine's limits accept it; otherwise
 * the process ends with the refusal line.
 */
#include "gpu/checked_call.h"

#include "erasure_list.h"
#include "gpu/refuse.h"

namespace vaskel {

void refuse_if(Engine engine, Direction direction, const std::optional<Refusal> &refusal)
{
    // The line goes through "%s" so that a percent sign in it is not read as a format.
    if (refusal) refuse("%s", refusal_line(engine, direction, *refusal).c_str());
}

ChunkGeometry checked_encode(Engine engine, int k, int m, int w, int size, int packetsize)
{
    refuse_if(engine, Direction::encode, can_encode(engine, CallGeometry{k, m, w, packetsize, size}));
    return chunk_geometry(w, packetsize, size);
}

ChunkGeometry checked_decode(Engine engine, int k, int m, int w, int size, int packetsize, const int *erasures)
{
    const CallGeometry g{k, m, w, packetsize, size};
    // k and m are checked before the erasures are counted.
    refuse_if(engine, Direction::decode, can_decode(engine, g, 0));
    // The second pass repeats the test with the real erasure count, which can be read only once k
    // and m are known to be valid.
    refuse_if(engine, Direction::decode, can_decode(engine, g, read_erasures(k, m, erasures).count));
    return chunk_geometry(w, packetsize, size);
}

}  // namespace vaskel
