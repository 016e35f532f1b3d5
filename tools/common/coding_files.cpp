/*
 * Builds the paths and leaf names of one coded object's files from a filename argument, maps a set
 * of directories to such names, and turns the metadata between struct and text. The CodingFiles
 * constructor cuts the argument into base name and extension once, and the naming methods only
 * join those stored parts, so equal inputs give equal names in both tools. ObjectPlaces holds one
 * CodingFiles per directory twice, in the caller's order and sorted by absolute path, with an
 * index linking the two. format_metadata and parse_metadata must change together, since the parser
 * accepts exactly five lines.
 */
#include "coding_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace vaskel_tool {

std::string working_directory()
{
    std::vector<char> path(1024);
    // ERANGE means only that the buffer is too small, so it doubles and the call is repeated. Any
    // other error would recur at every size, hence the return.
    while (getcwd(path.data(), path.size()) == nullptr) {
        if (errno != ERANGE) return ".";
        path.resize(path.size() * 2);
    }
    return path.data();
}

std::string last_component(const std::string &argument)
{
    const size_t slash = argument.rfind('/');
    // An argument that ends in '/' gives an empty component, as substr at the very end is valid.
    return slash == std::string::npos ? argument : argument.substr(slash + 1);
}

// rfind with position 0 tests the first character only. The two rules part there because one skips
// leading dots and the other splits at them.
bool naming_differs(const std::string &argument) { return last_component(argument).rfind('.', 0) == 0; }

CodingFiles::CodingFiles(std::string directory, const std::string &argument, Naming naming)
    : directory_(std::move(directory))
{
    const std::string leaf = last_component(argument);
    // For "..a.b" the current rule starts at the 'a' and finds the dot at 3, giving "..a" and
    // ".b"; the older rule finds the dot at 0, giving an empty base and "..a.b". A leaf of dots
    // alone has no other character, so the search starts at npos, finds nothing and the whole leaf
    // is the base.
    const size_t dot = naming == Naming::current ? leaf.find('.', leaf.find_first_not_of('.')) : leaf.find('.');
    base_ = leaf.substr(0, dot);
    extension_ = dot == std::string::npos ? std::string() : leaf.substr(dot);
}

std::string CodingFiles::numbered(char kind, int i, int k) const
{
    // snprintf with no buffer returns the length it would write, so width is the number of digits
    // in k. With k = 12, i = 3 becomes "03", and i = 100 stays "100" because a width never cuts
    // digits.
    const int width = std::snprintf(nullptr, 0, "%d", k);
    const int n = std::snprintf(nullptr, 0, "%0*d", width, i);
    // One more than the length, for the terminating NUL.
    std::vector<char> digits(size_t(n) + 1);
    std::snprintf(digits.data(), digits.size(), "%0*d", width, i);
    return directory_ + "/" + base_ + "_" + kind + digits.data() + extension_;
}

std::string CodingFiles::data_file(int i, int k) const { return numbered('k', i, k); }

std::string CodingFiles::coding_file(int i, int k) const { return numbered('m', i, k); }

std::string CodingFiles::device_file(int id, int k) const
{
    // With k = 4, ids 0 to 3 give data files 1 to 4, and ids 4 and 5 give coding files 1 and 2.
    return id < k ? data_file(id + 1, k) : coding_file(id - k + 1, k);
}

std::string CodingFiles::metadata_file() const { return directory_ + "/" + base_ + "_meta.txt"; }

std::string CodingFiles::checksum_file() const { return directory_ + "/" + base_ + "_checksums.txt"; }

std::string CodingFiles::decoded_file() const { return directory_ + "/" + base_ + "_decoded" + extension_; }

std::string CodingFiles::lock_file() const { return directory_ + "/" + base_ + ".lock"; }

std::string CodingFiles::record_leaf() const { return "commit." + base_; }

std::string CodingFiles::temporary_leaf(const std::string &run, const std::string &what) const
{
    // Neither run nor what may hold a '.', and run no '-', or is_temporary would cut the leaf in
    // the wrong place.
    return run + "-" + what + "." + base_;
}

std::string CodingFiles::mark_leaf(const std::string &run, size_t directory) const
{
    return temporary_leaf(run, "dir" + std::to_string(directory));
}

bool CodingFiles::is_temporary(const std::string &leaf) const
{
    std::string run, what;
    return is_temporary(leaf, run, what);
}

bool CodingFiles::is_temporary(const std::string &leaf, std::string &run, std::string &what) const
{
    // The tag and what it is hold no '.', so the first one ends them
    // whatever the base name holds.
    const size_t dot = leaf.find('.');
    // Comparing all that follows the dot with the base keeps apart objects where one base name is
    // the tail of another.
    if (dot == std::string::npos || leaf.compare(dot + 1, std::string::npos, base_) != 0) return false;
    const size_t dash = leaf.find('-');
    // The dash must lie before the dot: in "commit.my-clip" the only dash belongs to the base
    // name, so the commit record is not taken for a temporary.
    if (dash == 0 || dash == std::string::npos || dash > dot) return false;
    // The first character that is no lowercase hex digit has to be the dash itself, which proves
    // that the whole tag is hex.
    if (leaf.find_first_not_of("0123456789abcdef") != dash) return false;
    run = leaf.substr(0, dash);
    what = leaf.substr(dash + 1, dot - dash - 1);
    // "3fa-dir2.clip" leaves "2" to be checked and "3fa-7.clip" leaves "7". A bare "dir" leaves
    // nothing and is refused. By now run and what are set, even if the answer is false.
    const std::string number = what.compare(0, 3, "dir") == 0 ? what.substr(3) : what;
    return what == "record" || (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos);
}

namespace {

// `directory` from the root, with "." and empty components dropped; ".."
// kept, as a link before it may lead anywhere.
std::string absolute_path(const std::string &directory, const std::string &cwd)
{
    const std::string whole = directory[0] == '/' ? directory : cwd + "/" + directory;
    std::string path;
    // The bound includes size() so that an empty last component is visited too; start then becomes
    // size() + 1 and ends the loop. "/a/./b//" comes out as "/a/b".
    for (size_t start = 0; start <= whole.size();) {
        size_t slash = whole.find('/', start);
        if (slash == std::string::npos) slash = whole.size();
        const std::string part = whole.substr(start, slash - start);
        if (!part.empty() && part != ".") path += "/" + part;
        start = slash + 1;
    }
    // Only the root has no components left, and it needs its slash back.
    return path.empty() ? "/" : path;
}

}  // namespace

ObjectPlaces::ObjectPlaces(const std::vector<std::string> &directories, const std::string &argument, Naming naming)
{
    std::vector<std::pair<std::string, size_t>> paths;
    const std::string cwd = working_directory();
    for (const std::string &directory : directories) {
        // places_.size() is read before the place is added, so it is this directory's own index.
        paths.emplace_back(absolute_path(directory, cwd), places_.size());
        places_.emplace_back(directory, argument, naming);
    }
    // Pairs sort by path and then by index, so equal paths also get a definite order.
    std::sort(paths.begin(), paths.end());
    position_.resize(places_.size());
    for (const auto &[path, i] : paths) {
        // For "/d2,/d1" the sorted pairs are (/d1, 1) and (/d2, 0), so position_ becomes {1, 0}:
        // directory 0 stands second.
        position_[i] = ordered_.size();
        ordered_.push_back(places_[i]);
    }
}

// The braces matter: position_{0} is one element of value 0, while position_(0) would be an empty
// vector.
ObjectPlaces::ObjectPlaces(const CodingFiles &files) : places_{files}, ordered_{files}, position_{0} {}

std::string ObjectPlaces::one_directory_twice() const
{
    // Device and inode together identify a directory, and stat follows links, so two spellings or
    // a link to the same place are found where comparing paths would miss them.
    std::vector<struct stat> found(places_.size());
    std::vector<bool> there(places_.size());
    for (size_t i = 0; i < places_.size(); ++i) {
        there[i] = stat(places_[i].directory().c_str(), &found[i]) == 0;
        for (size_t j = 0; j < i && there[i]; ++j)
            if (there[j] && found[j].st_dev == found[i].st_dev && found[j].st_ino == found[i].st_ino)
                return places_[j].directory() + " and " + places_[i].directory();
    }
    return "";
}

std::vector<std::string> ObjectPlaces::sharing_a_file_system() const
{
    std::vector<std::string> pairs;
    std::vector<struct stat> found(places_.size());
    for (size_t i = 0; i < places_.size(); ++i) {
        if (stat(places_[i].directory().c_str(), &found[i]) != 0) continue;
        for (size_t j = 0; j < i; ++j)
            if (found[j].st_dev == found[i].st_dev) {
                pairs.push_back(places_[j].directory() + " and " + places_[i].directory());
                // Stopping at the earliest match pairs each directory once: a, b and c on one disk
                // give "a and b" and "a and c", not "b and c" as well.
                break;
            }
    }
    return pairs;
}

std::string format_metadata(const Metadata &meta)
{
    // Two 64-bit numbers of at most 20 characters, four ints of at most 11 and the separators stay
    // well under 160. The two free texts have no length limit, so they are joined as strings
    // below.
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "%" PRId64 "\n%d %d %d %d %" PRId64 "\n", meta.size_per_split, meta.k,
                  meta.m, meta.w, meta.packetsize, meta.data_bytes);
    char last[32];
    std::snprintf(last, sizeof last, "%" PRId64 "\n", meta.data_size);
    return meta.argument + "\n" + numbers + meta.w_argument + "\n" + last;
}

namespace {

// One decimal integer as "%d" writes it, taking the whole of `text`.
bool whole_integer(const std::string &text, int64_t &value)
{
    const size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    // Eighteen digits stay below the 64-bit limit of about 9.2e18, so strtoll cannot overflow and
    // errno need not be looked at.
    if (i == text.size() || text.size() - i > 18) return false;  // no digits, or beyond what we can hold
    for (size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return false;
    value = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

bool whole_int(const std::string &text, int &value)
{
    int64_t v = 0;
    // The range is checked on the 64-bit value, before the cast could change it.
    if (!whole_integer(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

std::vector<std::string> split_spaces(const std::string &line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t space = line.find(' ', start);
        // Without a further space the count is huge and substr stops at the end of the line.
        // Doubled or trailing spaces yield empty fields, which the caller refuses by count or as
        // non-numbers.
        fields.push_back(line.substr(start, space - start));
        if (space == std::string::npos) return fields;
        start = space + 1;
    }
}

// The line as it can be read in a message: control characters written out.
std::string shown(const std::string &line)
{
    std::string text = "\"";
    for (const char c : line) {
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\t') {
            text += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            // The test above casts to unsigned char because bytes from 0x80 up may be negative as
            // char; they pass unchanged, so UTF-8 names stay readable.
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned char>(c));
            text += code;
        } else {
            text += c;
        }
    }
    return text + "\"";
}

// Why a line that should hold numbers does not; a CR, which no editor shows,
// is named.
std::string not_numbers(const std::string &what, const std::string &line)
{
    std::string why = what + ": " + shown(line);
    if (!line.empty() && line.back() == '\r')
        why += " (it ends in a carriage return, CR: the file has Windows line ends, which vaskelEncoder never "
               "writes; remove the CRs, e.g. with dos2unix)";
    return why;
}

}  // namespace

bool parse_metadata(const std::string &text, Metadata &meta, std::string &error)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // A last line without its line feed is refused, which catches a text cut off within a
        // line.
        if (end == std::string::npos) {
            error = "line " + std::to_string(lines.size() + 1) + " has no line end";
            return false;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() != 5) {
        error = "it has " + std::to_string(lines.size()) + " lines, not 5";
        return false;
    }
    // Values are gathered here and copied to meta only at the end, so a failure leaves the
    // caller's struct as it was.
    Metadata parsed;
    parsed.argument = lines[0];
    if (parsed.argument.empty()) {
        error = "line 1 (the file name) is empty";
        return false;
    }
    if (!whole_integer(lines[1], parsed.size_per_split)) {
        error = not_numbers("line 2 (bytes per device) is not an integer", lines[1]);
        return false;
    }
    const std::vector<std::string> fields = split_spaces(lines[2]);
    // The count comes first, as the || chain then indexes five fields.
    if (fields.size() != 5 || !whole_int(fields[0], parsed.k) || !whole_int(fields[1], parsed.m) ||
        !whole_int(fields[2], parsed.w) || !whole_int(fields[3], parsed.packetsize) ||
        !whole_integer(fields[4], parsed.data_bytes)) {
        error = not_numbers("line 3 is not five integers \"k m w packetsize k*size_per_split\"", lines[2]);
        return false;
    }
    parsed.w_argument = lines[3];
    if (!whole_integer(lines[4], parsed.data_size)) {
        error = not_numbers("line 5 (the data size) is not an integer", lines[4]);
        return false;
    }
    meta = parsed;
    return true;
}

}  // namespace vaskel_tool
