/*
 * Computes the header check sum with one table lookup per byte, from a table built at compile
 * time.
 */
#include "BinaryEncoding/CRC16.h"

namespace BinaryEncoding {

namespace {

constexpr std::array<unsigned short, 256> makeTable()
{
    std::array<unsigned short, 256> table{};
    for (unsigned value = 0; value < 256; ++value)
    {
        unsigned crc = value;
        // A 1 bit shifted out brings in the polynomial. Value 128 reaches 1 after seven shifts,
        // and the eighth gives 0xA001.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
        table[value] = static_cast<unsigned short>(crc);
    }
    return table;
}

} // namespace

// Computed by the compiler: the table needs no initialisation at load time.
constexpr std::array<unsigned short, 256> crc16_table = makeTable();
static_assert(crc16_table[1] == 0xC0C1 && crc16_table[128] == 0xA001 && crc16_table[255] == 0x4040,
              "the reflected table of polynomial 8005");

unsigned short CRC16::compute(const unsigned char* data, std::size_t length, unsigned short init)
{
    // Passing an earlier result as init continues that sum over further bytes.
    unsigned short crc = init;
    for (std::size_t i = 0; i < length; ++i)
        crc = static_cast<unsigned short>((crc >> 8) ^ crc16_table[(crc ^ data[i]) & 0xFF]);
    return crc;
}

} // namespace BinaryEncoding
