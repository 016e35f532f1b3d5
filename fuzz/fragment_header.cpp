// A Python fragment's header: any bytes are a verdict, and a header read as
// whole is the one its values write.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crc32c.h"
#include "fragment.h"
#include "reseal.h"

// Bytes 48 to 51 get the CRC32C of bytes 0 to 47, little-endian.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return mutate_and_seal(data, size, max_size, seed, [](uint8_t *bytes, size_t n) {
        if (n < 52) return;
        const uint32_t crc = vaskel_tool::crc32c(bytes, 48);
        for (int i = 0; i < 4; ++i) bytes[48 + i] = uint8_t(crc >> (8 * i));
    });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < size_t(vaskel_python::kHeaderBytes)) return 0;  // the reader's callers refuse these first
    vaskel_python::FragmentHeader h;
    if (vaskel_python::read_header(data, h) != vaskel_python::HeaderStatus::ok) return 0;
    unsigned char again[vaskel_python::kHeaderBytes];
    vaskel_python::write_header(h, again);
    // Bytes 52 to 55 are written zero and not read.
    if (std::memcmp(again, data, 52) != 0) std::abort();
    return 0;
}
