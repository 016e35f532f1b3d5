#include "encode_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "arguments.h"
#include "cauchy.h"
#include "coding_output.h"
#include "fail.h"
#include "layout.h"
#include "stopwatch.h"
#include "vaskel.h"

using vaskel_tool::fail;

namespace {

struct Input {
    FILE *file = nullptr;     // file mode only
    int64_t data_size = 0;    // bytes to code before padding
    int64_t read_length = 0;  // bytes to read from the file
};

Input synthetic_input(const char *argument)
{
    int size = 0;
    if (!read_int(argument + 1, &size) || size <= 0)
        fail("Files starting with '-' should be sizes for randomly created input");
    Input input;
    input.data_size = size;
    return input;
}

Input file_input(const char *filename)
{
    Input input;
    input.file = std::fopen(filename, "rb");
    if (input.file == nullptr) fail("Unable to open file.\n%s: %s", filename, std::strerror(errno));
    make_coding_directory();
    struct stat st;
    if (fstat(fileno(input.file), &st) != 0) fail("Unable to read %s: %s", filename, std::strerror(errno));
    // A directory opens for reading but holds no bytes to code.
    if (S_ISDIR(st.st_mode)) fail("Unable to read %s: %s", filename, std::strerror(EISDIR));
    input.data_size = input.read_length = st.st_size;
    return input;
}

std::vector<int> bitmatrix_for(const Parameters &p)
{
    try {
        return vaskel_tool::cauchy_bitmatrix(p.k, p.m, p.w);
    } catch (const std::bad_alloc &) {
        fail("Unable to allocate the bitmatrix");
    }
}

// Zero-filled, with the first read_length bytes of the file at its start. Any
// byte short of them is a failure: the coded object must hold the user's data.
char *read_input(const Input &input, const char *filename)
{
    char *buffer = static_cast<char *>(std::calloc(size_t(std::max<int64_t>(input.data_size, 1)), 1));
    if (buffer == nullptr) fail("Unable to allocate %" PRId64 " bytes for the input", input.data_size);
    if (input.file == nullptr) return buffer;
    const size_t got = input.read_length > 0 ? std::fread(buffer, 1, size_t(input.read_length), input.file) : 0;
    if (int64_t(got) < input.read_length) {
        const int error = std::ferror(input.file) ? errno : 0;
        std::printf("didn't read enough:%" PRId64 "\n", input.read_length);
        std::fflush(stdout);
        if (error != 0) fail("Unable to read %s: %s", filename, std::strerror(error));
        fail("Unable to read %s: %zu of %" PRId64 " bytes could be read", filename, got, input.read_length);
    }
    std::fclose(input.file);
    return buffer;
}

char *page_locked(int64_t bytes, const char *what)
{
    void *block = nullptr;
    if (mallocHost(&block, static_cast<unsigned>(bytes), 0, false) != 0 || (block == nullptr && bytes != 0))
        fail("Unable to allocate %" PRId64 " bytes of page-locked memory for %s", bytes, what);
    return static_cast<char *>(block);
}

}  // namespace

int encode_run(const Parameters &p)
{
    const bool synthetic = p.filename[0] == '-';
    const std::string cwd = synthetic ? std::string() : working_directory();
    Input input = synthetic ? synthetic_input(p.filename) : file_input(p.filename);
    if (p.size_per_split >= 0) {
        input.data_size = p.k * p.size_per_split;
        input.read_length = std::min(input.read_length, input.data_size);
    }
    const Layout layout = plan_layout(p, input.data_size);
    if (p.size_per_split >= 0)
        std::printf("k : %d, m : %d, w : %d, packetsize : %d size per split: %" PRId64 "\n", p.k, p.m, p.w,
                    p.packetsize, p.size_per_split);
    const int data_mib = static_cast<int>(input.data_size / 1048576);

    if (vaskel_cuda_set_device(0) != 0) fail("Unable to select GPU device 0");
    Stopwatch encoding, total;
    total.start();

    std::vector<int> bitmatrix = bitmatrix_for(p);
    char *buffer = read_input(input, p.filename);
    std::printf("Data Size : %d MB\n", data_mib);

    vaskel_cuda_init(p.k, p.m, p.w, p.packetsize, bitmatrix.data());
    char **data = nullptr;
    int64_t size_per_split = 0;
    paddingZeroAndSplitData(buffer, input.data_size, p.k, p.w, p.packetsize, &data, &size_per_split);
    std::free(buffer);  // the data block holds a copy now
    if (size_per_split != layout.size_per_split)
        fail("paddingZeroAndSplitData gave %" PRId64 " bytes per device where %" PRId64 " were planned",
             size_per_split, layout.size_per_split);
    std::printf("raw_data_size:%" PRId64 " size_per_split:%" PRId64, input.data_size, size_per_split);

    char *coding_block = page_locked(p.m * size_per_split, "the coding devices");
    std::vector<char *> coding(size_t(p.m));
    for (int i = 0; i < p.m; ++i) coding[i] = coding_block + i * size_per_split;

    char *data_staging = page_locked(vaskel::staging_bytes(layout.chunks, p.k), "the data staging buffer");
    char *coding_staging = page_locked(vaskel::staging_bytes(layout.chunks, p.m), "the coding staging buffer");
    vaskel::stage_chunk_major(layout.chunks, p.k, data, data_staging);
    char *data_array[1] = {data_staging};
    char *coding_array[1] = {coding_staging};

    encoding.reset();
    encoding.start();
    vaskel_cuda_gm_bitmatrix_encode(p.k, p.m, p.w, bitmatrix.data(), data_array, coding_array,
                                    static_cast<int>(size_per_split), p.packetsize);
    encoding.stop();
    const float ms = encoding.milliseconds();
    std::printf("Encoding Time : %.2f ms\n", ms);
    std::printf("PacketSize : %d, Encoding Speed : %.2f MB/s\n", p.packetsize,
                double(p.k * size_per_split) / 1024 / 1024 / (ms / 1000.0f));

    vaskel::unstage_chunk_major(layout.chunks, p.m, coding_staging, coding.data());
    freeHost(data_staging, 0);
    freeHost(coding_staging, 0);

    if (!synthetic) write_coding_files(cwd, p, size_per_split, input.data_size, data, coding.data());
    freeHost(data[0], 0);
    std::free(data);
    freeHost(coding_block, 0);
    total.stop();
    std::printf("En_Total (MB/sec): %0.10f\n", data_mib / total.seconds());

    vaskel_cuda_cleanup();
    if (vaskel_cuda_device_reset() != 0) fail("Unable to reset GPU device 0");
    if (std::fflush(stdout) != 0) fail("Unable to write the report: %s", std::strerror(errno));
    return 0;
}
