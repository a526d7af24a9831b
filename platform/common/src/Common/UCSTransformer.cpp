/*
 * Converts between wide text, handled as UTF-32LE, and one named character set, using a converter
 * per direction that open() prepares together. Both conversions throw if no set is open or the
 * text does not convert.
 */
#include "Common/UCSTransformer.h"

#include <stdexcept>

namespace Common {

UCSTransformer::UCSTransformer() : m_factor(1.0), m_open(false) {}

bool UCSTransformer::open(const char* charset, double factor)
{
    m_open = charset && m_toNarrow.open("UTF32LE", charset) && m_toWide.open(charset, "UTF32LE");
    m_charset = charset ? charset : "";
    m_factor = factor;
    return m_open;
}

void UCSTransformer::encodeTo(const wchar_t* text, size_t len, std::string& out)
{
    if (!m_open)
        throw std::runtime_error("UCSTransformer::encodeTo: no character set open");
    // The result is swapped in after success, so a throw leaves out unchanged. With len 0 text is
    // not read and may be null.
    std::string converted;
    if (!m_toNarrow.convert(len ? std::wstring(text, len) : std::wstring(), converted, m_factor))
        throw std::runtime_error("UCSTransformer::encodeTo: text cannot be converted to " + m_charset);
    out.swap(converted);
}

void UCSTransformer::decodeFrom(const char* text, size_t len, std::wstring& out)
{
    if (!m_open)
        throw std::runtime_error("UCSTransformer::decodeFrom: no character set open");
    std::wstring converted;
    if (!m_toWide.convert(len ? std::string(text, len) : std::string(), converted, m_factor))
        throw std::runtime_error("UCSTransformer::decodeFrom: text is not valid " + m_charset);
    out.swap(converted);
}

} // namespace Common
