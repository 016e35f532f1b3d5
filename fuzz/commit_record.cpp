// The commit record's reader: any bytes are a refusal, or a record of
// plain leaves whose renames name its own directories and that, written
// again, reads back as the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commit_record.h"
#include "crc32c.h"
#include "record_text.h"
#include "reseal.h"

// The last "checksum 8:" field gets the CRC32C of everything before its line.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    return mutate_and_seal(data, size, max_size, seed, [](uint8_t *bytes, size_t n) {
        const std::string text(reinterpret_cast<const char *>(bytes), n);
        const size_t at = text.rfind("checksum 8:");
        if (at == std::string::npos || at + 19 > n || (at > 0 && text[at - 1] != '\n')) return;
        vaskel_tool::hex32(vaskel_tool::crc32c(bytes, int64_t(at))).copy(reinterpret_cast<char *>(bytes) + at + 11, 8);
    });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    vaskel_tool::CommitRecord record;
    std::string error;
    if (!vaskel_tool::parse_record(text, record, error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    for (const auto &rename : record.renames)
        if (rename.directory >= record.directories.size() || rename.temporary.find('/') != std::string::npos ||
            rename.final.find('/') != std::string::npos)
            std::abort();
    vaskel_tool::CommitRecord again;
    if (!vaskel_tool::parse_record(vaskel_tool::format_record(record), again, error)) std::abort();
    if (again.version != record.version || again.run != record.run || again.directories != record.directories ||
        again.renames.size() != record.renames.size())
        std::abort();
    for (size_t i = 0; i < record.renames.size(); ++i)
        if (again.renames[i].directory != record.renames[i].directory ||
            again.renames[i].temporary != record.renames[i].temporary || again.renames[i].final != record.renames[i].final)
            std::abort();
    return 0;
}
