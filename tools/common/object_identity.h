// Which object a checksum file belongs to: a random id drawn when it was
// encoded, and the input's size and modification time then.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vaskel_tool {

struct ObjectIdentity {
    std::string id;  // 32 lower-case hexadecimal digits
    int64_t input_size = 0;
    int64_t mtime_seconds = 0;
    int64_t mtime_nanoseconds = 0;
};

// `bytes` random bytes in lower-case hexadecimal, distinct per call.
std::string random_hex(size_t bytes);

// A fresh identity for an object encoded from an input of this status.
ObjectIdentity new_identity(const struct stat &input);

// The identity line's text, "object <id> size <bytes> mtime <s>.<ns>", and
// its reader: false for any other text.
std::string identity_line(const ObjectIdentity &identity);
bool parse_identity_line(const std::string &line, ObjectIdentity &identity);

}  // namespace vaskel_tool
