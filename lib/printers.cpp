// Diagnostic printers: a bitmatrix in w-by-w blocks, and the first stripe of
// every device as 32-bit words, for a person to read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vaskel.h"

namespace {

// Blocks of w columns are parted by a space and blocks of w rows by an empty
// line; w below 1 makes the whole matrix one block rather than divide by zero.
bool block_starts(int index, int w) { return w > 0 && index > 0 && index % w == 0; }

// Prints packet j of a device's first stripe as host-order 32-bit words. A
// packetsize that is not a multiple of 4 ends on a part-word, read only as
// far as the packet goes.
void print_packet(const char *device, int j, int packetsize)
{
    const char *packet = device + size_t(j) * packetsize;
    for (int x = 0; x < packetsize; x += 4) {
        uint32_t word = 0;
        std::memcpy(&word, packet + x, size_t(std::min(4, packetsize - x)));
        std::printf(" %08lx", static_cast<unsigned long>(word));
    }
}

void print_label(char kind, int i, int j)
{
    if (j == 0)
        std::printf("%c%-2d p%-2d:", kind, i, j);
    else
        std::printf("    p%-2d:", j);
}

}  // namespace

extern "C" {

// A NULL array is a bad argument like a negative count: nothing is printed.
void vaskel_print_bitmatrix(int *matrix, int rows, int cols, int w)
{
    if (matrix == nullptr) return;
    for (int r = 0; r < rows; ++r) {
        if (block_starts(r, w)) std::printf("\n");
        const int *row = matrix + size_t(r) * size_t(cols);
        for (int c = 0; c < cols; ++c) {
            if (block_starts(c, w)) std::printf(" ");
            std::printf("%d", row[c]);
        }
        std::printf("\n");
    }
}

void print_data_and_coding(int k, int m, int w, int packetsize, char **data_ptrs, char **coding_ptrs)
{
    if (data_ptrs == nullptr || coding_ptrs == nullptr) return;
    for (int i = 0; i < k; ++i)
        if (data_ptrs[i] == nullptr) return;
    for (int i = 0; i < m; ++i)
        if (coding_ptrs[i] == nullptr) return;
    const int n = std::max(k, m);
    const int width = packetsize * 2 + packetsize / 4 + 12;
    std::printf("%-*sCoding\n", width, "Data");
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < w; ++j) {
            if (i < k) {
                print_label('D', i, j);
                print_packet(data_ptrs[i], j, packetsize);
                std::printf("    ");
            } else {
                std::printf("%*s", width, "");
            }
            if (i < m) {
                print_label('C', i, j);
                print_packet(coding_ptrs[i], j, packetsize);
            }
            std::printf("\n");
        }
    }
    std::printf("\n");
}

}  // extern "C"
