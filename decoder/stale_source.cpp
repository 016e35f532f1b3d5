#include "stale_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "checksums.h"
#include "read_exactly.h"
#include "regular_file.h"

namespace {

// The offset in the file of the first data block whose bytes (zeros past
// the bytes the encoder read) fail the block's checksum, its length in
// `length`; -1 when none does.
int64_t first_changed_block(int fd, const std::string &path, const vaskel_tool::ObjectChecksums &sums,
                            int64_t size_per_split, int64_t read_length, int64_t &length)
{
    std::vector<char> bytes(size_t(std::min<int64_t>(sums.block_size, int64_t(1) << 24)));
    for (int i = 0; i < sums.k; ++i) {
        if (!sums.has_line(i) || size_t(i) >= sums.blocks.size() ||
            int64_t(sums.blocks[size_t(i)].size()) != sums.blocks_per_piece())
            continue;
        for (int64_t b = 0; b < sums.blocks_per_piece(); ++b) {
            const int64_t start = i * size_per_split + sums.block_offset(b);
            length = sums.block_length(b);
            uint32_t crc = 0;
            for (int64_t done = 0; done < length;) {
                const int64_t n = std::min<int64_t>(int64_t(bytes.size()), length - done);
                const int64_t from_file = std::clamp<int64_t>(read_length - (start + done), 0, n);
                const int64_t got = vaskel_tool::read_exactly(fd, path, bytes.data(), from_file, start + done);
                if (got < from_file) return start;  // shorter than its size: changed under us
                std::memset(bytes.data() + from_file, 0, size_t(n - from_file));
                crc = vaskel_tool::crc32c(bytes.data(), n, crc);
                done += n;
            }
            if (!sums.block_intact(i, b, crc)) return start;
        }
    }
    return -1;
}

}  // namespace

std::string stale_source(const CodedObject &object, const std::string &path, const std::string &shown)
{
    if (!object.sums) return "";
    const vaskel_tool::ObjectChecksums &sums = *object.sums;
    const vaskel_tool::ObjectIdentity &then = sums.identity;
    struct stat st;
    const int fd = vaskel_tool::open_regular(path, O_RDONLY | O_CLOEXEC, vaskel_tool::Follow::yes, st);
    if (fd < 0) return "";
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    const std::string changed = shown + " modified since it was encoded (";
    if (st.st_size != then.input_size)
        return changed + std::to_string(then.input_size) + " bytes then, " + std::to_string(st.st_size) + " now)";
    if (st.st_mtim.tv_sec == then.mtime_seconds && st.st_mtim.tv_nsec == then.mtime_nanoseconds) return "";
    // Touched, copied with a new time, or written: only its bytes tell.
    // The encoder read the whole file, or the k pieces' worth that a given
    // size_per_split keeps.
    const int64_t read_length = std::min<int64_t>(st.st_size, int64_t(sums.k) * object.meta.size_per_split);
    int64_t length = 0;
    const int64_t at = first_changed_block(fd, path, sums, object.meta.size_per_split, read_length, length);
    if (at < 0) return "";
    const int64_t end = std::min<int64_t>(at + length, st.st_size);
    return changed + "bytes " + std::to_string(at) + " to " + std::to_string(end - 1) +
           " of it differ from those encoded)";
}
