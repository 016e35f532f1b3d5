// What vaskelEncoder can write and vaskelDecoder read back: the one rule
// that the encoder applies to its parameters and the decoder to a metadata
// file. It is the CPU engine's, which takes every geometry the others do and
// codes wherever no GPU does; a GPU engine's own limits apply only where one
// runs. The tools stream, so no limit binds the size of a device but that
// all k + m of them can be counted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vaskel_tool {

// Why no encode can make (and no decode read) k + m devices of
// size_per_split bytes with this w and packetsize, naming the parameter to
// change and, where one limit binds it, the most that would pass; nothing
// when they can.
std::optional<std::string> why_not_encodable(int64_t k, int64_t m, int64_t w, int64_t packetsize,
                                             int64_t size_per_split);

}  // namespace vaskel_tool
