// A Python fragment's header: any bytes are a verdict, and a header read as
// whole is the one its values write.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fragment.h"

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
