// Where devices sliced from one block start. Devices that all begin at one
// offset of their pages put a coder's k + m streams into the same L1 sets,
// and more of them than the L1 has ways slow every coder (bench rows of
// every coder, separate_staggered against separate_paged, k 10 m 4). So
// device n starts n x kDeviceStagger bytes into its page (wrapping at the
// page): 17 cache lines, an odd count, so that up to 64 devices fall on 64
// distinct line offsets of a page. Where no more devices are coded together
// than the L1 has ways, they start on pages of their own: nothing is evicted
// there, and staggered k 4 m 2 ran slower (the tools' decode on one core,
// the bench's k 4 m 2 rows too; figures in bench/README.md). Every device
// stays on 64-byte boundaries where the block is (the CPU engine's streamed
// stores want them), and no two share a cache line. The tools' segment
// buffers and the bench use this rule.
#pragma once

#include <cstdint>

namespace vaskel {

constexpr int64_t kPageBytes = 4096;
constexpr int64_t kDeviceStagger = 17 * 64;
// Ways of the L1 data caches of the x86-64 machines measured here.
constexpr int kL1Ways = 8;

// Bytes into its page where device `index` of a staggered layout starts.
int64_t device_stagger(int64_t index);

// `devices` devices of `bytes` each in one block, of the `coded_together`
// (at least `devices`) that a coder streams at once; the first of them is
// device `first` of the rule, so that buffers coded together (a decoder's
// parity beside the data it encodes) continue one sequence.
struct DevicePlacement {
    int64_t lead = 0;         // bytes before device 0
    int64_t pitch = 0;        // bytes from one device to the next
    int64_t block_bytes = 0;  // bytes of the block that holds them all

    int64_t offset(int n) const { return lead + n * pitch; }
};

DevicePlacement place_devices(int devices, int64_t bytes, int64_t first = 0, int coded_together = 0);

// Buffers that coders stream through go on huge pages where the kernel
// offers them (transparent huge pages, "madvise" or "always"): one TLB
// entry and one fault per 2 MiB instead of per 4 KiB (the bench's
// `slices_huge` rows beside `slices`). A block of at least one huge page is
// aligned to one so that all of it can be.
constexpr int64_t kHugePageBytes = int64_t(2) << 20;

// Asks for huge pages over the whole huge pages inside [bytes, bytes + size);
// a hint only, which kernels without them ignore.
void prefer_huge_pages(void *bytes, int64_t size);

// `size` bytes (at least 1) aligned to `alignment` (a power of two, at
// least sizeof(void *)), or to a huge page from a huge page up, with
// prefer_huge_pages asked; std::free releases it. Null where memory is short.
void *allocate_coding_block(int64_t size, int64_t alignment);

}  // namespace vaskel
