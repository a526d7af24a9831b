// CRC-16/ARC, the check sum of a binary packet header.
#pragma once

#include <array>
#include <cstddef>

namespace BinaryEncoding {

// The 256 entries of CRC-16/ARC: polynomial 8005 processed bit-reflected (A001), one per byte value.
extern const std::array<unsigned short, 256> crc16_table;

// Stateless; any thread.
class CRC16
{
public:
    // Starting from init, folds in each byte: crc = (crc >> 8) ^ crc16_table[(crc ^ byte) & 0xFF].
    // With init 0 this is CRC-16/ARC (no final exclusive-or); "123456789" gives 0xBB3D. length 0
    // returns init.
    static unsigned short compute(const unsigned char* data, std::size_t length, unsigned short init);
};

} // namespace BinaryEncoding
