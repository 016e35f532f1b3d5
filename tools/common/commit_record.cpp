/*
 * Writes a commit record as text and reads it back, accepting it only when whole. The lines come
 * in a fixed order: version, run, directories, renames, checksum. parse_record walks them with a
 * Reader, whose position moves forward as pieces match, and the first error stops the later
 * stages. The checksum covers every byte before its own line, so a change to the format has to be
 * made in both functions.
 */
#include "commit_record.h"

#include <cstdio>
#include <cstring>

#include "crc32c.h"
#include "record_text.h"

namespace vaskel_tool {

namespace {

constexpr char kMagic[] = "vaskel commit ";

// Fields are "<length>:<bytes>", so that a name may hold any byte.
std::string field(const std::string &text) { return std::to_string(text.size()) + ":" + text; }

// A cursor over the text, which it refers to and does not copy, so the text must outlive it. A
// failed word() leaves the position alone, which lets the parser try "directory " and go on to
// "rename ". A failed text() may have moved it, so parsing must stop there.
class Reader {
public:
    explicit Reader(const std::string &text) : text_(text) {}
    bool word(const char *expected)
    {
        const size_t n = std::strlen(expected);
        if (text_.compare(at_, n, expected) != 0) return false;
        at_ += n;
        return true;
    }
    bool number(size_t &value)
    {
        const size_t start = at_;
        value = 0;
        // Twelve digits at most, so the value cannot overflow a 64-bit size_t. A thirteenth is
        // left unread and fails the match that follows.
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && at_ - start < 12)
            value = value * 10 + size_t(text_[at_++] - '0');
        return at_ > start;
    }
    bool text(std::string &value)
    {
        size_t n = 0;
        // Comparing with what remains, instead of adding n to the position, cannot wrap; it also
        // bounds the substr below.
        if (!number(n) || !word(":") || n > text_.size() - at_) return false;
        value = text_.substr(at_, n);
        at_ += n;
        return true;
    }
    bool at_end() const { return at_ == text_.size(); }
    size_t at() const { return at_; }

private:
    const std::string &text_;
    size_t at_ = 0;
};

bool plain_leaf(const std::string &leaf)
{
    // A leaf names an entry directly in its directory. A '/' or ".." would lead elsewhere, and a
    // NUL would cut the name short in a C call.
    return !leaf.empty() && leaf != "." && leaf != ".." && leaf.find('/') == std::string::npos &&
           leaf.find('\0') == std::string::npos;
}

}  // namespace

std::string format_record(const CommitRecord &record)
{
    std::string text = kMagic + std::to_string(record.version) + "\n";
    if (record.version >= 2) text += "run " + field(record.run) + "\n";
    // Starts at 1, as entry 0 is implied. A path "/disk" at index 1 is written "directory 1
    // 5:/disk".
    for (size_t d = 1; d < record.directories.size(); ++d)
        text += "directory " + std::to_string(d) + " " + field(record.directories[d]) + "\n";
    for (const CommitRecord::Rename &rename : record.renames)
        text += "rename " + std::to_string(rename.directory) + " " + field(rename.temporary) + " " +
                field(rename.final) + "\n";
    // The CRC is taken before the checksum line is joined on, so that line is not part of its own
    // sum.
    return text + "checksum " + field(hex32(crc32c(text.data(), int64_t(text.size())))) + "\n";
}

bool parse_record(const std::string &text, CommitRecord &record, std::string &error)
{
    Reader r(text);
    CommitRecord parsed;
    size_t version = 0;
    error.clear();
    if (!r.word(kMagic) || !r.number(version) || (version != 1 && version != 2) || !r.word("\n")) {
        error = "it is not a commit record of version 1 or 2";
        return false;
    }
    parsed.version = int(version);
    if (version >= 2 && (!r.word("run ") || !r.text(parsed.run) || !r.word("\n") || parsed.run.empty()))
        error = "its run line is damaged";
    // The unwritten entry 0 gets an empty placeholder, so that written indices match positions and
    // a rename in directory 0 passes the range check.
    parsed.directories.emplace_back();
    while (error.empty() && r.word("directory ")) {
        std::string path;
        size_t index = 0;
        // The index must be the next one in turn, so a missing, repeated or reordered line is
        // noticed.
        if (!(r.number(index) && index == parsed.directories.size() && r.word(" ") && r.text(path) && r.word("\n") &&
              !path.empty() && path[0] == '/'))
            error = "directory line " + std::to_string(parsed.directories.size()) + " is damaged";
        parsed.directories.push_back(path);
    }
    while (error.empty() && r.word("rename ")) {
        CommitRecord::Rename rename;
        if (!(r.number(rename.directory) && rename.directory < parsed.directories.size() && r.word(" ") &&
              r.text(rename.temporary) && r.word(" ") && r.text(rename.final) && r.word("\n") &&
              plain_leaf(rename.temporary) && plain_leaf(rename.final)))
            error = "rename line " + std::to_string(parsed.renames.size() + 1) + " is damaged";
        parsed.renames.push_back(rename);
    }
    // The position now stands where the checksum line should begin, so body is the length that
    // format_record summed.
    const size_t body = r.at();
    std::string crc;
    if (error.empty() && !(r.word("checksum ") && r.text(crc) && r.word("\n") && r.at_end()))
        error = "it does not end in its checksum line";
    if (error.empty() && crc != hex32(crc32c(text.data(), int64_t(body)))) error = "its CRC32C does not match";
    if (!error.empty()) return false;
    if (parsed.version == 1) {
        // The run's tag begins every temporary's name: "<run>-<n>.<base>".
        const std::string &first = parsed.renames.empty() ? std::string() : parsed.renames[0].temporary;
        // A first temporary "3fa-0.clip" gives "3fa". With no renames the tag stays empty.
        parsed.run = first.substr(0, first.find('-'));
    }
    // Reached only after every check, so a refused text leaves the caller's record unchanged.
    record = parsed;
    return true;
}

}  // namespace vaskel_tool
