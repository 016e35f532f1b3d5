// What vaskelEncoder can have written: the one rule that the encoder applies
// to its parameters and the decoder to a metadata file. The encoder streams,
// so the library's 32-bit limits bind its parameters (the chunk, one chunk
// of all devices, the bitmatrix), never the size of a device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vaskel_tool {

// Why no encode can make k + m devices of size_per_split bytes with this
// w and packetsize; nothing when one can.
std::optional<std::string> why_not_encodable(int64_t k, int64_t m, int64_t w, int64_t packetsize,
                                             int64_t size_per_split);

}  // namespace vaskel_tool
