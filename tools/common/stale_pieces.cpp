#include "stale_pieces.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "checksums.h"
#include "fail.h"
#include "object_source.h"
#include "regular_file.h"

namespace vaskel_tool {

namespace {

// Whether `leaf` is the name an object of k and m under `files`'s names
// gave one of its pieces (so f_k1 of k 9, not of k 12, which has f_k01).
bool piece_of(const std::string &leaf, const CodingFiles &files, int k, int m)
{
    const std::string &base = files.base(), &extension = files.extension();
    const size_t digits = base.size() + 2;
    // For base f and extension .jpg, digits is 3 and the name must have 8 to 17 characters, which
    // leaves one to ten digits. This test comes first because the indexing after it relies on the
    // length, and ten digits cannot overflow n.
    if (leaf.size() <= digits + extension.size() || leaf.size() > digits + extension.size() + 10 ||
        leaf.compare(0, base.size(), base) != 0 || leaf[base.size()] != '_' ||
        (leaf[base.size() + 1] != 'k' && leaf[base.size() + 1] != 'm') ||
        leaf.compare(leaf.size() - extension.size(), extension.size(), extension) != 0)
        return false;
    int64_t n = 0;
    for (size_t i = digits; i < leaf.size() - extension.size(); ++i) {
        if (leaf[i] < '0' || leaf[i] > '9') return false;
        n = n * 10 + (leaf[i] - '0');
    }
    const bool data = leaf[base.size() + 1] == 'k';
    // The range check also makes the casts to int below lossless, since n is at most k or m.
    if (n < 1 || n > (data ? k : m)) return false;
    // Building the name again settles the zero padding, which the parsed number has lost.
    return (data ? files.data_file(int(n), k) : files.coding_file(int(n), k)) == files.directory() + "/" + leaf;
}

// k and m of the object `files` names, as its checksum file records them,
// when that is intact and says it was encoded from the file `argument`
// names (object_source.h). Only lines that check themselves decide what is
// removed: one flipped digit of the metadata file's m would make a user's
// photo_m3.jpg a piece. Without an intact checksum file nothing is removed.
bool geometry_of(const CodingFiles &files, const std::string &argument, int &k, int &m)
{
    Metadata meta;
    std::string text, error;
    try {
        ObjectChecksums sums;
        if (read_regular_file(files.checksum_file(), kChecksumLimit, text, "checksum file") &&
            parse_checksums(text, sums, error) && parse_metadata(sums.metadata, meta, error) &&
            same_input(sums.source, meta.argument, files.directory(), argument)) {
            k = meta.k;
            m = meta.m;
            return k > 0 && m > 0;
        }
    } catch (const Failure &) {
    }
    return false;
}

// Line 1 of a metadata file, the argument it was encoded from.
std::string recorded_argument(const std::string &path)
{
    // O_NOFOLLOW makes a symlink fail to open, and O_NONBLOCK keeps a FIFO without a writer from
    // blocking the run.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    char line[4096];
    const ssize_t got = read(fd, line, sizeof line);
    close(fd);
    if (got <= 0) return "";
    // A first line with no newline within the bytes read counts as unknown, so a truncated
    // argument is never returned.
    const char *end = static_cast<const char *>(std::memchr(line, '\n', size_t(got)));
    return end == nullptr ? "" : std::string(line, size_t(end - line));
}

void remove(const std::string &path, std::vector<std::string> &removed)
{
    if (unlink(path.c_str()) == 0)
        removed.push_back(path);
    else if (errno != ENOENT)
        std::fprintf(stderr, "vaskelEncoder: unable to remove %s, a piece of the object's earlier geometry: %s\n",
                     path.c_str(), std::strerror(errno));
}

}  // namespace

EarlierObject::EarlierObject(const CodingFiles &files, const std::string &argument) : files_(files)
{
    int k = 0, m = 0;
    if (geometry_of(files, argument, k, m)) held_.push_back({files, k, m});
    const CodingFiles before(files.directory(), argument, Naming::empty_dotfile_base);
    // The metadata file under the earlier names must itself record this argument; the checksum
    // file's copy alone is not enough here.
    if (naming_differs(argument) && recorded_argument(before.metadata_file()) == argument &&
        geometry_of(before, argument, k, m)) {
        // Must stay the last entry added, as remove_stale_pieces takes held_.back() for the
        // earlier names.
        held_.push_back({before, k, m});
        old_names_ = true;
    }
}

std::vector<std::string> remove_stale_pieces(const EarlierObject &earlier, const std::set<std::string> &keep)
{
    std::vector<std::string> removed;
    const CodingFiles &files = earlier.files_;
    if (earlier.held_.empty()) return removed;
    DIR *dir = opendir(files.directory().c_str());
    if (dir == nullptr) return removed;
    std::vector<std::string> stale;
    while (const dirent *entry = readdir(dir)) {
        const std::string path = files.directory() + "/" + entry->d_name;
        // An entry that fits both geometries is listed once, because of the break. The paths in
        // keep must be spelled as directory, slash and name to match.
        for (const EarlierObject::Geometry &held : earlier.held_)
            if (piece_of(entry->d_name, held.files, held.k, held.m) && keep.count(path) == 0) {
                stale.push_back(path);
                break;
            }
    }
    closedir(dir);
    std::sort(stale.begin(), stale.end());
    // Deleting starts only after the scan has ended, so readdir does not run over a directory this
    // function is changing.
    for (const std::string &path : stale) remove(path, removed);
    if (earlier.old_names_) {
        // The metadata file goes last: if the run stops before that, the constructor can still
        // recognise the earlier names next time.
        remove(earlier.held_.back().files.checksum_file(), removed);
        remove(earlier.held_.back().files.metadata_file(), removed);
    }
    if (!removed.empty()) {
        // Syncing the directory makes the removals themselves durable; it is skipped when nothing
        // was removed.
        const int fd = open(files.directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
    return removed;
}

}  // namespace vaskel_tool
