// Text conversions between UTF-8 and wide text, for a platform lookup that needs them.
#pragma once

#include <string>

namespace Pathwick {

// No state. Linux's lookup works on UTF-8 throughout and needs no conversion, so both operations
// are unavailable here: they throw Exception(UnknownError) and leave out untouched.
class UtfConverter
{
public:
    static void ToUtf8(const wchar_t* text, std::string& out);
    static void FromUtf8(const char* text, std::wstring& out);
};

} // namespace Pathwick
