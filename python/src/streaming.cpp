#include "streaming.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "checksums.h"

namespace vaskel_python {

namespace {

// memcpy in slices short enough for its vector loop: above a few KiB it
// turns to rep movsb, which on AMD's Zen is at half speed for the
// misaligned pieces of fragments (8 bytes past a 16-byte boundary).
void copy(char *to, const char *from, int64_t n)
{
    constexpr int64_t kSlice = 2048;
    for (int64_t at = 0; at < n; at += kSlice) std::memcpy(to + at, from + at, size_t(std::min(kSlice, n - at)));
}

void stream_copy(char *to, const char *from, int64_t n)
{
#if defined(__x86_64__)
    const int64_t head = std::min<int64_t>(n, int64_t((16 - reinterpret_cast<uintptr_t>(to) % 16) % 16));
    std::memcpy(to, from, size_t(head));
    int64_t at = head;
    for (; at + 64 <= n; at += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + at + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + at + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + at + 48));
        _mm_stream_si128(reinterpret_cast<__m128i *>(to + at), a);
        _mm_stream_si128(reinterpret_cast<__m128i *>(to + at + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i *>(to + at + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i *>(to + at + 48), d);
    }
    std::memcpy(to + at, from + at, size_t(n - at));
#else
    copy(to, from, n);
#endif
}

}  // namespace

uint32_t crc_and_copy(char *to, const char *from, int64_t n, uint32_t crc, bool stream)
{
    constexpr int64_t kSlice = 8192;
    for (int64_t at = 0; at < n; at += kSlice) {
        const int64_t len = std::min(kSlice, n - at);
        crc = vaskel_tool::crc32c(from + at, len, crc);
        if (stream)
            stream_copy(to + at, from + at, len);
        else
            copy(to + at, from + at, len);
    }
    return crc;
}

void stores_done()
{
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

}  // namespace vaskel_python
