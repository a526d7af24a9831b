/*
 * Splits a block into a short head that brings the destination to a 16-byte boundary, a middle of
 * 64-byte rounds stored past the cache, and a tail for memcpy. Without SSE2 the whole block is one
 * memcpy and the fence does nothing.
 */
#include "BinaryEncoding/StreamingCopy.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace BinaryEncoding {

void copyPastCache(char* to, const char* from, std::size_t size)
{
#if defined(__SSE2__)
    // A destination address ending in 0x5 needs 11 bytes; the outer % 16 turns 16 into 0 for an
    // aligned one. The streaming stores require this alignment, while the unaligned loads leave
    // the source free.
    const std::size_t head = (16 - reinterpret_cast<std::uintptr_t>(to) % 16) % 16;
    if (size < head + 64)
    {
        std::memcpy(to, from, size);
        return;
    }
    std::memcpy(to, from, head);
    to += head;
    from += head;
    size -= head;
    for (; size >= 64; to += 64, from += 64, size -= 64)
    {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
    }
#endif
    std::memcpy(to, from, size);
}

void endStreamingCopies()
{
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

} // namespace BinaryEncoding
