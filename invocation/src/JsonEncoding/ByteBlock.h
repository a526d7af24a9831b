// Sixteen bytes of text examined at once, for the loops that pass over long runs of plain bytes.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace JsonEncoding {

// The compiler's vectors of 16 bytes (SSE2 on x86-64, words elsewhere): a comparison with a byte
// compares each of the 16 and gives 0 or all ones in each place. Only plain functions of values:
// usable from any thread.
using ByteBlock = unsigned char __attribute__((vector_size(16)));

// The 16 bytes at at, which must all be readable.
inline ByteBlock loadByteBlock(const char* at)
{
    ByteBlock block;
    std::memcpy(&block, at, sizeof(block));
    return block;
}

// Whether any place of a comparison's result matched: cheaper than matchBits when the places do
// not matter.
template <class Matches>
bool anyMatch(const Matches& matches)
{
    static_assert(sizeof(matches) == 2 * sizeof(std::uint64_t), "a block is two words");
    std::uint64_t words[2];
    std::memcpy(words, &matches, sizeof(words));
    return (words[0] | words[1]) != 0;
}

// One bit per place of a comparison's result, the first byte's in bit 0: one instruction with
// SSE2; elsewhere the top bit of each of a word's eight bytes lands in the top byte of the product
// with 0x0002040810204081, in order.
template <class Matches>
std::uint32_t matchBits(const Matches& matches)
{
    static_assert(sizeof(matches) == 2 * sizeof(std::uint64_t), "a block is two words");
#if defined(__SSE2__)
    __m128i bytes;
    std::memcpy(&bytes, &matches, sizeof(bytes));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(bytes));
#else
    std::uint64_t words[2];
    std::memcpy(words, &matches, sizeof(words));
    std::uint32_t bits = 0;
    for (int half = 0; half < 2; ++half)
    {
        std::uint64_t word = words[half];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap64(word);
#endif
        const std::uint64_t gathered = ((word & 0x8080808080808080ULL) * 0x0002040810204081ULL) >> 56;
        bits |= static_cast<std::uint32_t>(gathered) << (8 * half);
    }
    return bits;
#endif
}

// The set bits of bits (from matchBits), counted without the processor's own count, which the
// baseline instruction set lacks (a call per block otherwise).
inline unsigned countBits(std::uint32_t bits)
{
    bits = bits - ((bits >> 1) & 0x5555);
    bits = (bits & 0x3333) + ((bits >> 2) & 0x3333);
    bits = (bits + (bits >> 4)) & 0x0F0F;
    return (bits + (bits >> 8)) & 0x1F;
}

// The places of a block that hold a digit.
inline std::uint32_t digitBits(const ByteBlock& block)
{
    return matchBits(static_cast<ByteBlock>(block - '0') < 10);
}

} // namespace JsonEncoding
