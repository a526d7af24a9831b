// Wide text to and from one narrow character set.
#pragma once

#include "Common/CharSetConverter.h"
#include "common_export.h"

#include <cstddef>
#include <string>

namespace Common {

// Converts wide (UTF-32) text to a narrow character set and back. Used by one thread at a time.
class COMMON_EXPORT UCSTransformer
{
public:
    UCSTransformer();

    // Sets up both directions between wide text and charset (a system name, or "UTF8"); factor is
    // the size estimate handed to CharSetConverter. False when either direction is unavailable.
    bool open(const char* charset, double factor);

    // Replace out by the conversion of len units (or bytes) from text. Throw std::runtime_error,
    // leaving out untouched, when not open or when the text does not convert.
    void encodeTo(const wchar_t* text, size_t len, std::string& out);
    void decodeFrom(const char* text, size_t len, std::wstring& out);

private:
    CharSetConverter m_toNarrow;
    CharSetConverter m_toWide;
    std::string m_charset;
    double m_factor;
    bool m_open;
};

} // namespace Common
