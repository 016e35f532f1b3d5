// The commit record's reader: any bytes are a refusal, or a record of
// plain leaves whose renames name its own directories and that, written
// again, reads back as the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commit_record.h"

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
