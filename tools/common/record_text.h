// The pieces of text the checksum file is made of, for its writer and its
// readers: numbers and CRCs as the writer prints them, read back only in
// that form, so that a crafted line is refused rather than half read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vaskel_tool {

// The first line of a checksum file, before its version.
constexpr char kChecksumMagic[] = "vaskel checksums ";

// The name of a piece's line: its file's kind and number, unpadded (k1, m2).
std::string piece_label(int id, int k);

// Eight lower-case hexadecimal digits, and their reader.
std::string hex32(uint32_t value);
bool parse_hex32(const std::string &text, uint32_t &value);

// A decimal count as the writer prints it: digits only, no sign, no
// leading zero, small enough to hold.
bool parse_count(const std::string &text, int64_t &value);

// The words of a line between single spaces, empty ones included.
std::vector<std::string> words(const std::string &line);

// A byte below 0x20, 0x7f and '%' as %XX, and back; false for a '%' not
// followed by two hexadecimal digits.
std::string escaped(const std::string &text);
bool unescaped(const std::string &text, std::string &out);

// Splits off line after line of a text in which every line ends in '\n'.
class Lines {
public:
    explicit Lines(const std::string &text) : text_(text) {}
    bool next(std::string &line);
    size_t at() const { return at_; }

private:
    const std::string &text_;
    size_t at_ = 0;
};

}  // namespace vaskel_tool
