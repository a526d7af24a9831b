// One direction of text conversion between the interface's UTF-8 and the engine's wide text.
#pragma once

#include "Common/CharSetConverter.h"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace q7ifc {

// Why a text did not convert. The text is one of the two fixed texts below, so it outlives the
// exception: the adapter keeps it to report it later.
class ConversionError : public std::runtime_error
{
public:
    explicit ConversionError(const char* text);
    const char* text() const noexcept { return m_Text; }

    static const char* const MalformedCharacter;         // "malformed character"
    static const char* const UnexpectedConversionResult; // "unexpected conversion result"

private:
    const char* m_Text;
};

// Converts text from units of From to units of To with one Common::CharSetConverter, opened once
// between the two sets named at construction (whether the opening worked is not examined: a
// converter that did not open fails every conversion with UnexpectedConversionResult).
//
// The converter keeps state between its steps, so one thread at a time: the adapter's callers
// serialise every call.
template <class From, class To>
class BaseConverter
{
public:
    BaseConverter(const char* from, const char* to);
    BaseConverter(const BaseConverter&) = delete;
    BaseConverter& operator=(const BaseConverter&) = delete;

    // Replaces result by the conversion of count units at text. The result starts at one unit per
    // input unit (enough for ASCII either way, and UTF-8 never yields more characters than bytes)
    // and doubles whenever the converter runs out of room. Throws ConversionError on a malformed
    // sequence or any other converter failure, std::bad_alloc when memory runs out; result then
    // holds what was converted before the failure followed by zero units up to its current size.
    void convert(const From* text, std::size_t count, std::basic_string<To>& result);

private:
    Common::CharSetConverter m_Converter;
};

// UTF-8 to the engine's UTF-32LE, and back.
typedef BaseConverter<char, wchar_t> utf82uni_t;
typedef BaseConverter<wchar_t, char> uni2utf8_t;

extern template class BaseConverter<char, wchar_t>;
extern template class BaseConverter<wchar_t, char>;

} // namespace q7ifc
