#include "coding_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "arguments.h"
#include "checksums.h"
#include "directory_fd.h"
#include "fail.h"
#include "object_source.h"
#include "regular_file.h"

using vaskel_tool::fail;

namespace {

// Why the parent of `directory` cannot hold it, naming the first ancestor
// that is missing or no directory; empty when the parent is there.
std::string missing_parent(const std::string &directory)
{
    std::string path = directory;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        struct stat st;
        // A relative name whose parent is the working directory.
        return stat(".", &st) != 0 || st.st_nlink == 0 ? ": the working directory has been removed" : "";
    }
    // From the top down, the first component that is not a directory.
    std::string reached = path[0] == '/' ? "/" : "";
    for (size_t start = reached.size(); start < slash;) {
        size_t end = path.find('/', start);
        if (end == std::string::npos || end > slash) end = slash;
        if (end > start) {
            reached += (reached.empty() || reached.back() == '/' ? "" : "/") + path.substr(start, end - start);
            struct stat st;
            if (stat(reached.c_str(), &st) != 0)
                return ": " + reached + " does not exist; only the last component is made, as a missing parent may "
                       "be a disk that is not mounted";
            if (!S_ISDIR(st.st_mode)) return ": " + reached + " is " + (S_ISREG(st.st_mode) ? "a file" : vaskel_tool::file_kind(st.st_mode)) + ", not a directory";
        }
        start = end + 1;
    }
    return "";
}

}  // namespace

void make_coding_directory(const std::string &directory)
{
    struct stat st;
    const bool made = mkdir(directory.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        const int error = errno;
        const std::string parent = error == ENOENT || error == ENOTDIR ? missing_parent(directory) : "";
        fail("Unable to create Coding directory.\n%s: %s%s", directory.c_str(), std::strerror(error), parent.c_str());
    }
    // Its name flushed in its parent: an object committed into a directory
    // that a power cut then takes away would be lost after exit 0.
    const vaskel_tool::DirectoryFd above(directory + "/..", true);
    if (made && (!above.open() || fsync(above.fd()) != 0))
        fail("Unable to create Coding directory.\n%s: %s", directory.c_str(), std::strerror(errno));
    if (stat(directory.c_str(), &st) != 0)
        fail("Unable to create Coding directory.\n%s: %s", directory.c_str(), std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        fail("Unable to create Coding directory.\n%s: %s", directory.c_str(), std::strerror(ENOTDIR));
}

void refuse_other_object(const vaskel_tool::CodingFiles &files, const std::string &argument,
                         const std::string &shown)
{
    // The input each readable copy of the record names must be this one,
    // by identity (the source the checksum file records, line 1 resolved),
    // not by the argument's text: x/f.bin and y/f.bin, each encoded with
    // --coding-dir ../shared, are two inputs. A record that no copy can be
    // read from names no one.
    std::string text, unreadable, source;
    bool named = false;
    vaskel_tool::ObjectChecksums sums;
    bool sums_whole = false;
    const bool sums_found =
        vaskel_tool::read_regular_file(files.checksum_file(), vaskel_tool::kChecksumLimit, text, "checksum file", shown);
    if (sums_found) {
        std::string error;
        sums_whole = vaskel_tool::parse_checksums(text, sums, error);
        if (sums_whole) source = sums.source;
    }
    auto check = [&](const std::string &path, const std::string &record, bool whole) {
        const size_t end = record.find('\n');
        if (!whole || end == 0 || end == std::string::npos) {
            unreadable = shown + path;
            return;
        }
        const std::string recorded = record.substr(0, end);
        if (!vaskel_tool::same_input(source, recorded, files.directory(), argument))
            vaskel_tool::raise_failure("%s%s holds the object encoded from %s; encoding %s would overwrite it. Nothing "
                                       "was written. Encode it into a directory of its own with --coding-dir DIR (and "
                                       "give vaskelDecoder the same), or remove that object.",
                                       shown.c_str(), path.c_str(),
                                       recorded != argument || source.empty() ? recorded.c_str() : source.c_str(),
                                       argument.c_str());
        named = true;
    };
    std::string meta;
    if (vaskel_tool::read_regular_file(files.metadata_file(), vaskel_tool::kMetadataLimit, meta, "metadata file", shown))
        check(files.metadata_file(), meta, meta.size() <= vaskel_tool::kMetadataLimit);
    if (sums_found) check(files.checksum_file(), sums.metadata, sums_whole);
    if (!named && !unreadable.empty())
        vaskel_tool::raise_failure("%s holds an object whose file name cannot be read from it; encoding %s could "
                                   "overwrite another file's object. Nothing was written. Check it with "
                                   "vaskelDecoder --verify, or remove that object.",
                                   unreadable.c_str(), argument.c_str());
}

std::string metadata_text(const Parameters &p, int64_t size_per_split, int64_t data_size)
{
    vaskel_tool::Metadata meta;
    meta.argument = p.filename;
    meta.size_per_split = size_per_split;
    meta.k = p.k;
    meta.m = p.m;
    meta.w = p.w;
    meta.packetsize = p.packetsize;
    // data_bytes includes the padding and data_size does not: 8000 bytes with k = 4 and
    // size_per_split = 2048 give 8192 and 8000.
    meta.data_bytes = p.k * size_per_split;
    meta.w_argument = p.w_text;
    meta.data_size = data_size;
    return vaskel_tool::format_metadata(meta);
}
