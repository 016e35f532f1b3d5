// The diagnostic printers, as they print on standard output.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "support.h"

extern "C" {
#include <jerasure.h>
}

using namespace vaskel_test;

namespace {

// Returns everything the callback writes to stdout as one string, so the tests compare exact text,
// down to trailing spaces and blank lines.
std::string printed(const std::function<void()> &print)
{
    // Pushes out text still waiting in the stdio buffer before the capture begins; otherwise it
    // could land at the head of the captured string.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    print();
    // Moves the callback's last buffered output into the capture while stdout is still redirected.
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TEST(PrintBitmatrix, Example)
{
    // Row by row, a 4 by 4 identity. With w 2 a space follows column 2 and an empty line follows
    // row 2, but neither comes after the last block.
    std::vector<int> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(printed([&] { vaskel_print_bitmatrix(identity.data(), 4, 4, 2); }), "10 00\n01 00\n\n00 10\n00 01\n");
}

TEST(PrintBitmatrix, PrintsAsJerasureDoes)
{
    struct Shape {
        int rows, cols, w;
    };
    // The fixed seed gives the same matrices on every run, so a mismatch can be repeated.
    std::mt19937 rng(21);
    // Besides whole blocks, the shapes cover part blocks (7 by 10 with w 3), a w larger than the
    // matrix (3 by 2 with w 4) and a matrix with no rows.
    for (const Shape &s : {Shape{24, 40, 8}, Shape{3, 5, 1}, Shape{3, 2, 4}, Shape{7, 10, 3}, Shape{1, 1, 1},
                           Shape{0, 4, 2}, Shape{16, 16, 32}}) {
        std::vector<int> matrix(size_t(s.rows) * s.cols + 1);  // + 1: data() of an empty matrix
        for (int &e : matrix) e = rng() % 2;
        EXPECT_EQ(printed([&] { vaskel_print_bitmatrix(matrix.data(), s.rows, s.cols, s.w); }),
                  printed([&] { jerasure_print_bitmatrix(matrix.data(), s.rows, s.cols, s.w); }))
            << s.rows << " by " << s.cols << ", w " << s.w;
    }
    // With w 1 each element is its own block, while w 3 exceeds both dimensions, so no separator
    // appears.
    std::vector<int> two_by_two = {1, 0, 1, 1};
    EXPECT_EQ(printed([&] { vaskel_print_bitmatrix(two_by_two.data(), 2, 2, 1); }), "1 0\n\n1 1\n");
    EXPECT_EQ(printed([&] { vaskel_print_bitmatrix(two_by_two.data(), 2, 2, 3); }), "10\n11\n");
}

TEST(PrintBitmatrix, WordSizeBelowOneMakesOneBlock)
{
    // Jerasure divides by w here.
    std::vector<int> matrix = {1, 0, 0, 1};
    for (int w : {0, -2}) EXPECT_EQ(printed([&] { vaskel_print_bitmatrix(matrix.data(), 2, 2, w); }), "10\n01\n");
}

// Devices whose byte b is `first + b`.
Devices counting_devices(int count, int size, int first, int step)
{
    Devices devices;
    for (int i = 0; i < count; ++i) {
        std::vector<char> d(static_cast<size_t>(size));
        // The cast keeps the low eight bits, so long devices repeat after 256 bytes: with first 0,
        // byte 400 holds 0x90. Device i starts at first + i * step.
        for (int b = 0; b < size; ++b) d[b] = char(first + i * step + b);
        devices.push_back(d);
    }
    return devices;
}

std::string print_devices(int k, int m, int w, int packetsize, Devices &data, Devices &coding)
{
    std::vector<char *> d = pointers(data), c = pointers(coding);
    return printed([&] { print_data_and_coding(k, m, w, packetsize, d.data(), c.data()); });
}

TEST(PrintDataAndCoding, Example)
{
    // k 2, m 1, w 2, packetsize 8: the column is 30 characters wide. Bytes 01
    // 02 03 04 in memory are the word 04030201.
    Devices data = counting_devices(2, 16, 0x01, 0x10), coding = counting_devices(1, 16, 0xa0, 0);
    // D1 starts at 0x01 + 0x10 = 0x11, hence the word 14131211. There is no C1, yet the D1 rows
    // are still padded to the full column, which leaves trailing spaces.
    EXPECT_EQ(print_devices(2, 1, 2, 8, data, coding),
              "Data                          Coding\n"
              "D0  p0 : 04030201 08070605    C0  p0 : a3a2a1a0 a7a6a5a4\n"
              "    p1 : 0c0b0a09 100f0e0d        p1 : abaaa9a8 afaeadac\n"
              "D1  p0 : 14131211 18171615    \n"
              "    p1 : 1c1b1a19 201f1e1d    \n"
              "\n");
}

TEST(PrintDataAndCoding, MoreCodingThanDataKeepsTheColumns)
{
    // The step of 0x10 makes C0, C1 and C2 start at 0x40, 0x50 and 0x60, so a swapped device would
    // show. Rows without a data device begin with 30 blanks.
    Devices data = counting_devices(1, 8, 0x01, 0), coding = counting_devices(3, 8, 0x40, 0x10);
    EXPECT_EQ(print_devices(1, 3, 1, 8, data, coding),
              "Data                          Coding\n"
              "D0  p0 : 04030201 08070605    C0  p0 : 43424140 47464544\n"
              "                              C1  p0 : 53525150 57565554\n"
              "                              C2  p0 : 63626160 67666564\n"
              "\n");
}

TEST(PrintDataAndCoding, LabelsOfTwoAndThreeDigits)
{
    // k 12, w 11: device 10 and packet 10 fill their fields; w 101 widens
    // the packet field for packet 100. packetsize 4 makes a 21-wide column.
    Devices data = counting_devices(12, 4 * 101, 0, 0), coding = counting_devices(1, 4 * 101, 0, 0);
    // Packet 10 starts at byte 10 * 4 = 40, which is 0x28. The step is 0, so all the devices hold
    // the same bytes and only the labels tell them apart.
    const std::string out = print_devices(12, 1, 11, 4, data, coding);
    EXPECT_NE(out.find("\nD10 p0 : 03020100    \n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n    p10: 2b2a2928        p10: 2b2a2928\n"), std::string::npos) << out;
    // Packet 100 starts at byte 400, the last four bytes of each 404-byte device.
    const std::string wide = print_devices(1, 1, 101, 4, data, coding);
    EXPECT_NE(wide.find("\n    p100: 93929190        p100: 93929190\n"), std::string::npos) << wide;
}

TEST(PrintDataAndCoding, PartWordEndsAtThePacket)
{
    // packetsize 6: the last word of a packet has two bytes; the devices are
    // exactly one stripe long, so reading past the packet would leave them.
    Devices data = counting_devices(1, 12, 0x01, 0), coding = counting_devices(1, 12, 0x81, 0);
    // Packet 0 ends with bytes 05 06, shown as 00000605 with the absent high bytes as zeros.
    // Packet 1 starts at byte 6, value 07, not at the next word boundary.
    const std::string out = print_devices(1, 1, 2, 6, data, coding);
    EXPECT_NE(out.find("D0  p0 : 04030201 00000605    C0  p0 : 84838281 00008685\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    p1 : 0a090807 00000c0b        p1 : 8a898887 00008c8b\n"), std::string::npos) << out;
}

TEST(Printers, NullArraysPrintNothing)
{
    char word[8] = {};
    char *devices[2] = {word, nullptr};
    EXPECT_EQ(printed([] { vaskel_print_bitmatrix(nullptr, 2, 2, 1); }), "");
    EXPECT_EQ(printed([] { print_data_and_coding(1, 1, 1, 8, nullptr, nullptr); }), "");
    // Here the arrays exist but the only coding device is null; even the heading must not appear.
    EXPECT_EQ(printed([&] { print_data_and_coding(1, 1, 1, 8, devices, devices + 1); }), "");
    // With k 2 the null is the second data device, so checking just the first entry would miss it.
    EXPECT_EQ(printed([&] { print_data_and_coding(2, 1, 1, 8, devices, devices); }), "");
}

}  // namespace
