// The metadata file's reader: any bytes are a refusal naming the line, or
// five values that, written again, read back as the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "coding_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    vaskel_tool::Metadata meta;
    std::string error;
    if (!vaskel_tool::parse_metadata(text, meta, error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    vaskel_tool::Metadata again;
    if (!vaskel_tool::parse_metadata(vaskel_tool::format_metadata(meta), again, error)) std::abort();
    if (again.argument != meta.argument || again.size_per_split != meta.size_per_split || again.k != meta.k ||
        again.m != meta.m || again.w != meta.w || again.packetsize != meta.packetsize ||
        again.data_bytes != meta.data_bytes || again.w_argument != meta.w_argument || again.data_size != meta.data_size)
        std::abort();
    return 0;
}
