/*
 * Turns numbers, CRCs and names into the text forms of a checksum file and back. The parsers
 * return false on bad input and may by then have overwritten their output with a partial value, so
 * a caller must test the result first.
 */
#include "record_text.h"

#include <cinttypes>
#include <cstdio>

namespace vaskel_tool {

std::string piece_label(int id, int k) { return id < k ? "k" + std::to_string(id + 1) : "m" + std::to_string(id - k + 1); }

std::string hex32(uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08" PRIx32, value);
    return text;
}

namespace {

int hex_digit(char c, bool upper)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f' && !upper) return c - 'a' + 10;
    if (c >= 'A' && c <= 'F' && upper) return c - 'A' + 10;
    return -1;
}

}  // namespace

bool parse_hex32(const std::string &text, uint32_t &value)
{
    if (text.size() != 8) return false;
    value = 0;
    for (char c : text) {
        const int digit = hex_digit(c, false);
        if (digit < 0) return false;
        value = value << 4 | uint32_t(digit);
    }
    return true;
}

bool parse_count(const std::string &text, int64_t &value)
{
    // Eighteen digits reach at most 10^18 - 1, below the int64_t maximum of about 9.2 * 10^18, so
    // the loop cannot overflow.
    if (text.empty() || text.size() > 18 || (text[0] == '0' && text.size() > 1)) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    size_t start = 0;
    // Running up to and including size() yields a word after a final space too: "a " gives "a" and
    // "", and an empty line gives one empty word.
    while (start <= line.size()) {
        size_t space = line.find(' ', start);
        if (space == std::string::npos) space = line.size();
        out.push_back(line.substr(start, space - start));
        start = space + 1;
    }
    return out;
}

std::string escaped(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        // A signed char would make bytes from 0x80 up negative and so below 0x20; unsigned, they
        // pass unescaped.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '%') {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", u);
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

bool unescaped(const std::string &text, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two digits as the writer prints them, nothing sscanf would also take
        // (a sign, a space).
        const int high = i + 2 < text.size() ? hex_digit(text[i + 1], true) : -1;
        const int low = high >= 0 ? hex_digit(text[i + 2], true) : -1;
        if (low < 0) return false;
        out += char(high << 4 | low);
        i += 2;
    }
    return true;
}

bool Lines::next(std::string &line)
{
    const size_t end = text_.find('\n', at_);
    // Text after the last newline is not returned and at_ stays before it, so at() short of the
    // size shows an unfinished line.
    if (end == std::string::npos) return false;
    line = text_.substr(at_, end - at_);
    at_ = end + 1;
    return true;
}

}  // namespace vaskel_tool
