// Fixed facts of the binary packet format, shared by the writer and the reader.
#pragma once

#include <climits>
#include <cstddef>
#include <limits>

namespace BinaryEncoding {

// Values are copied to and from the wire as they lie in memory, so the host must match the wire.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format is little-endian");
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "floats travel as IEEE 754");
static_assert(sizeof(short) == 2 && sizeof(int) == 4 && sizeof(long) == 8 && sizeof(wchar_t) == 4,
              "shorts, ints and longs travel as 16, 32 and 64 bits, wide text as UTF-32");

namespace WireFormat {

// Every packet starts with the total length (u32), the version bytes and the header's CRC-16.
constexpr std::size_t headerSize = 8;
constexpr unsigned char versionMajor = 0;
constexpr unsigned char versionMinor = 1;

// The largest body a packet may carry: the receiver counts body bytes in an int, and neither side
// lets a header's 32-bit length wrap.
constexpr unsigned long maxBodySize = INT_MAX;

// Counts and string lengths inside a body.
constexpr std::size_t countSize = 8;

} // namespace WireFormat

} // namespace BinaryEncoding
