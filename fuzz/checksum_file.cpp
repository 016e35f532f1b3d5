// The checksum file's reader: any bytes are a refusal or a file whose
// values, written again, read back as the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "checksums.h"
#include "record_text.h"
#include "reseal.h"

// Every line ending in a space and 8 characters gets the CRC32C of what
// comes before them, as the writer seals a line.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return mutate_and_seal(data, size, max_size, seed, [](uint8_t *bytes, size_t n) {
        char *text = reinterpret_cast<char *>(bytes);
        for (size_t start = 0, end; start < n; start = end + 1) {
            end = start;
            while (end < n && text[end] != '\n') ++end;
            if (end - start < 10 || text[end - 9] != ' ') continue;
            const std::string crc = vaskel_tool::hex32(vaskel_tool::crc32c(text + start, int64_t(end - start - 9)));
            crc.copy(text + end - 8, 8);
        }
    });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    vaskel_tool::ObjectChecksums sums;
    std::string error;
    if (!vaskel_tool::parse_checksums(text, sums, error)) {
        if (error.empty()) std::abort();  // a refusal says why
        return 0;
    }
    if (!sums.line_lost.empty()) return 0;  // lost lines are not written back as they were
    vaskel_tool::ObjectChecksums again;
    if (!vaskel_tool::parse_checksums(vaskel_tool::format_checksums(sums), again, error)) std::abort();
    if (again.damaged || again.identity.id != sums.identity.id || again.identity.input_size != sums.identity.input_size ||
        again.source != sums.source || again.metadata != sums.metadata || again.block_size != sums.block_size ||
        again.piece_size != sums.piece_size || again.blocks != sums.blocks)
        std::abort();
    return 0;
}
