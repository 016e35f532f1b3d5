#include "coding_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "arguments.h"
#include "coding_files.h"
#include "fail.h"

using vaskel_tool::fail;

std::string working_directory()
{
    std::vector<char> path(1024);
    while (getcwd(path.data(), path.size()) == nullptr) {
        if (errno != ERANGE) return ".";
        path.resize(path.size() * 2);
    }
    return path.data();
}

void make_coding_directory()
{
    if (mkdir(vaskel_tool::kCodingDirectory, 0700) != 0 && errno != EEXIST) fail("Unable to create Coding directory.");
}

namespace {

// Opened relative to the working directory, so that a path of any depth
// opens; named in messages as the user sees it, below `cwd`.
void write_file(const std::string &cwd, const std::string &relative, const char *bytes, int64_t size)
{
    const std::string shown = cwd + "/" + relative;
    const int fd = open(relative.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fail("Unable to create %s: %s", shown.c_str(), std::strerror(errno));
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size_t(std::min<int64_t>(size, int64_t(1) << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("Unable to write %s: %s", shown.c_str(), n < 0 ? std::strerror(errno) : "no byte was written");
        bytes += n;
        size -= n;
    }
    if (close(fd) != 0) fail("Unable to close %s: %s", shown.c_str(), std::strerror(errno));
}

}  // namespace

void write_coding_files(const std::string &cwd, const Parameters &p, int64_t size_per_split, int64_t data_size,
                        char *const *data_devices, char *const *coding_devices)
{
    const vaskel_tool::CodingFiles files(vaskel_tool::kCodingDirectory, p.filename);
    for (int i = 1; i <= p.k; ++i) write_file(cwd, files.data_file(i, p.k), data_devices[i - 1], size_per_split);
    for (int i = 1; i <= p.m; ++i) write_file(cwd, files.coding_file(i, p.k), coding_devices[i - 1], size_per_split);

    vaskel_tool::Metadata meta;
    meta.argument = p.filename;
    meta.size_per_split = size_per_split;
    meta.k = p.k;
    meta.m = p.m;
    meta.w = p.w;
    meta.packetsize = p.packetsize;
    meta.data_bytes = p.k * size_per_split;
    meta.w_argument = p.w_text;
    meta.data_size = data_size;
    const std::string text = vaskel_tool::format_metadata(meta);
    write_file(cwd, files.metadata_file(), text.data(), int64_t(text.size()));
}
