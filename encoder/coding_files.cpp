/*
 * Turns the coded devices into files under Coding, with a text record of the run's parameters
 * beside them. An OutputNames, built once from the file argument and k, supplies each path;
 * write_file does the writing and ends the process through fail on an error. Nothing here calls
 * make_coding_directory on its own, so it must have run before write_coding_files opens its first
 * file.
 */
#include "coding_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "arguments.h"
#include "fail.h"

std::string working_directory()
{
    // getcwd reports ERANGE when the path and its terminating null do not fit, so the buffer
    // doubles (1024, 2048, 4096) until they do; another error would not go away with more room.
    std::vector<char> path(1024);
    while (getcwd(path.data(), path.size()) == nullptr) {
        if (errno != ERANGE) return ".";
        path.resize(path.size() * 2);
    }
    return path.data();
}

void make_coding_directory()
{
    if (mkdir("Coding", 0700) != 0 && errno != EEXIST) fail("Unable to create Coding directory.\n");
}

OutputNames::OutputNames(std::string directory, const char *argument, int k)
    : working_directory(std::move(directory))
{
    // For "in/a.tar.gz" and k = 12 this gives base "a", extension ".tar.gz" and width 2. A name
    // that starts with a dot, such as ".conf", has an empty base.
    const char *slash = std::strrchr(argument, '/');
    const std::string last = slash != nullptr ? slash + 1 : argument;
    const size_t dot = last.find('.');
    base = last.substr(0, dot);
    // Without a dot, substr(npos) would throw, hence the test; the base above copes, since a count
    // of npos takes the whole name.
    extension = dot == std::string::npos ? std::string() : last.substr(dot);
    width = std::snprintf(nullptr, 0, "%d", k);
}

namespace {

std::string numbered(const OutputNames &names, char kind, int i)
{
    char number[16];
    // The width is a minimum: with k = 10, piece 3 becomes "03", while with k = 4 a coding number
    // 12 still prints in full.
    std::snprintf(number, sizeof number, "%0*d", names.width, i);
    return "Coding/" + names.base + "_" + kind + number + names.extension;
}

// Relative to the working directory, so that a path of any depth opens.
void write_file(const OutputNames &names, const std::string &relative, const char *bytes, int64_t size)
{
    const int fd = open(relative.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fail("Unable to create %s: %s\n", names.shown(relative).c_str(), std::strerror(errno));
    // write may take fewer bytes than asked, so the pointer and the count move on by what it took.
    // A size of 0 skips the loop and leaves an empty file.
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size_t(std::min<int64_t>(size, int64_t(1) << 30)));
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 sets no errno and would repeat forever, so it counts as a failure with its
        // own text.
        if (n <= 0)
            fail("Unable to write %s: %s\n", names.shown(relative).c_str(),
                 n < 0 ? std::strerror(errno) : "no byte was written");
        bytes += n;
        size -= n;
    }
    // Some file systems report a failed write only at close.
    if (close(fd) != 0) fail("Unable to close %s: %s\n", names.shown(relative).c_str(), std::strerror(errno));
}

}  // namespace

std::string OutputNames::data_file(int i) const { return numbered(*this, 'k', i); }
std::string OutputNames::coding_file(int i) const { return numbered(*this, 'm', i); }
std::string OutputNames::metadata_file() const { return "Coding/" + base + "_meta.txt"; }
std::string OutputNames::shown(const std::string &relative) const { return working_directory + "/" + relative; }

void write_coding_files(const OutputNames &names, const Parameters &p, int64_t size_per_split, int64_t data_size,
                        char *const *data_devices, char *const *coding_devices)
{
    // File numbers start at 1 and the device arrays at 0.
    for (int i = 1; i <= p.k; ++i) write_file(names, names.data_file(i), data_devices[i - 1], size_per_split);
    for (int i = 1; i <= p.m; ++i) write_file(names, names.coding_file(i), coding_devices[i - 1], size_per_split);

    char numbers[160];
    // The product is 64-bit because size_per_split is. The file name and w_text can have any
    // length, so they are joined as strings outside this fixed buffer.
    std::snprintf(numbers, sizeof numbers, "%" PRId64 "\n%d %d %d %d %" PRId64 "\n", size_per_split, p.k, p.m, p.w,
                  p.packetsize, p.k * size_per_split);
    const std::string metadata = std::string(p.filename) + "\n" + numbers + p.w_text + "\n" +
                                 std::to_string(data_size) + "\n";
    write_file(names, names.metadata_file(), metadata.data(), int64_t(metadata.size()));
}
