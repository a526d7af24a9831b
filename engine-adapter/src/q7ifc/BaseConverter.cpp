/*
 * Converts a whole text with an incremental converter. A loop feeds the input, doubles the result
 * each time the converter reports a full output, and once the input is used up flushes the
 * converter's pending state. Between rounds the position in the output is kept as a byte count.
 */
#include "q7ifc/BaseConverter.h"

namespace q7ifc {

const char* const ConversionError::MalformedCharacter = "malformed character";
const char* const ConversionError::UnexpectedConversionResult = "unexpected conversion result";

ConversionError::ConversionError(const char* text) : std::runtime_error(text), m_Text(text) {}

namespace {

// Results of Common::CharSetConverter's incremental form.
const int Progress = 0;
const int Malformed = 1;
const int OutputFull = 2;

} // namespace

template <class From, class To>
BaseConverter<From, To>::BaseConverter(const char* from, const char* to)
{
    m_Converter.open(from, to);
}

template <class From, class To>
void BaseConverter<From, To>::convert(const From* text, std::size_t count, std::basic_string<To>& result)
{
    result.assign(count, To());
    if (count == 0)
        return;

    const char* in = reinterpret_cast<const char*>(text);
    std::size_t inLeft = count * sizeof(From);
    std::size_t produced = 0; // bytes written into result
    bool flushing = false;
    for (;;)
    {
        // Computed anew each round, because the resize below may move the string's storage.
        char* out = reinterpret_cast<char*>(&result[0]) + produced;
        std::size_t outLeft = result.size() * sizeof(To) - produced;
        const std::size_t room = outLeft;
        const int status = flushing ? m_Converter.flush(out, outLeft) : m_Converter.convert(in, inLeft, out, outLeft);
        produced += room - outLeft;

        if (status == OutputFull)
        {
            // Three characters of three UTF-8 bytes each start with 3 units, grow to 6 and then
            // 12, and are cut to 9 at the end.
            result.resize(result.size() * 2, To());
            continue;
        }
        if (status != Progress)
        {
            // Leave no half-read sequence behind for the next text.
            char scratch[16];
            char* rest = scratch;
            std::size_t restLeft = sizeof scratch;
            m_Converter.flush(rest, restLeft);
            throw ConversionError(!flushing && status == Malformed ? ConversionError::MalformedCharacter
                                                                   : ConversionError::UnexpectedConversionResult);
        }
        // Progress with input left means another convert round; while flushing, inLeft is already
        // 0.
        if (inLeft > 0)
            continue;
        if (flushing)
            break;
        flushing = true;
    }
    result.resize(produced / sizeof(To));
}

// The member definitions live here, so a further pair of unit types needs its own line.
template class BaseConverter<char, wchar_t>;
template class BaseConverter<wchar_t, char>;

} // namespace q7ifc
