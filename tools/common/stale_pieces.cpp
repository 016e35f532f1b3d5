#include "stale_pieces.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vaskel_tool {

namespace {

// Whether `leaf` is <base>_k<digits><ext> or <base>_m<digits><ext>.
bool piece_name(const std::string &leaf, const std::string &base, const std::string &extension)
{
    const size_t digits = base.size() + 2;
    if (leaf.size() <= digits + extension.size() || leaf.compare(0, base.size(), base) != 0 ||
        leaf[base.size()] != '_' || (leaf[base.size() + 1] != 'k' && leaf[base.size() + 1] != 'm') ||
        leaf.compare(leaf.size() - extension.size(), extension.size(), extension) != 0)
        return false;
    for (size_t i = digits; i < leaf.size() - extension.size(); ++i)
        if (leaf[i] < '0' || leaf[i] > '9') return false;
    return true;
}

// Line 1 of a metadata file, the argument it was encoded from.
std::string recorded_argument(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    char line[4096];
    const ssize_t got = read(fd, line, sizeof line);
    close(fd);
    if (got <= 0) return "";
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

std::vector<std::string> remove_stale_pieces(const CodingFiles &files, const std::string &argument,
                                             const std::set<std::string> &keep)
{
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, std::string>> names = {{files.base(), files.extension()}};
    const CodingFiles before(files.directory(), argument, Naming::empty_dotfile_base);
    const bool old_names = naming_differs(argument) && recorded_argument(before.metadata_file()) == argument;
    if (old_names) names.emplace_back(before.base(), before.extension());
    DIR *dir = opendir(files.directory().c_str());
    if (dir == nullptr) return removed;
    std::vector<std::string> stale;
    while (const dirent *entry = readdir(dir)) {
        const std::string path = files.directory() + "/" + entry->d_name;
        for (const auto &[base, extension] : names)
            if (piece_name(entry->d_name, base, extension) && keep.count(path) == 0) stale.push_back(path);
    }
    closedir(dir);
    std::sort(stale.begin(), stale.end());
    for (const std::string &path : stale) remove(path, removed);
    if (old_names) {
        remove(before.checksum_file(), removed);
        remove(before.metadata_file(), removed);
    }
    if (!removed.empty()) {
        const int fd = open(files.directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
    return removed;
}

}  // namespace vaskel_tool
