/*
 * Strips a leading UTF-8 byte-order mark in place, or answers a UTF-16 or UTF-32 one with an error
 * message, leaving the text unchanged.
 */
#include "Common/ByteOrderMark.h"

#include <cstddef>

namespace Common {

std::string ByteOrderMark::takeOff(std::string& text)
{
    // UTF-32 first: its little-endian mark begins with UTF-16's.
    static const struct
    {
        const char* mark;
        size_t length;
        const char* encoding;
    } kWideMarks[] = {{"\xFF\xFE\0\0", 4, "UTF-32"},
                      {"\0\0\xFE\xFF", 4, "UTF-32"},
                      {"\xFF\xFE", 2, "UTF-16"},
                      {"\xFE\xFF", 2, "UTF-16"}};
    for (const auto& wide : kWideMarks)
    {
        // The length is explicit because some marks contain zero bytes; a text shorter than the
        // mark compares unequal.
        if (text.compare(0, wide.length, wide.mark, wide.length) == 0)
            return std::string("the file is written in ") + wide.encoding + " (it begins with a byte-order mark of " +
                   wide.encoding + "): save it as UTF-8";
    }
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    // Empty tells the caller that no wide mark was found.
    return std::string();
}

} // namespace Common
