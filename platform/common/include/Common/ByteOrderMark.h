// The byte-order mark a text file the kit reads may begin with: editors write one before UTF-8 now
// and then, and a file saved as UTF-16 or UTF-32 begins with one. The configuration file and the
// rule files are read as UTF-8 alone, and both are told apart from a wide file the same way.
#pragma once

#include "common_export.h"

#include <string>

namespace Common {

// Stateless; any thread.
class COMMON_EXPORT ByteOrderMark
{
public:
    // Takes a UTF-8 byte-order mark off the start of text (a reader of keys or of JSON would take it
    // for part of the first key) and returns "". When text begins with the byte-order mark of UTF-16
    // or UTF-32, whose every other byte such a reader reads as part of a key or as a syntax error,
    // text is left as it is and what to tell the user is returned: "the file is written in UTF-16
    // (it begins with a byte-order mark of UTF-16): save it as UTF-8".
    static std::string takeOff(std::string& text);
};

} // namespace Common
