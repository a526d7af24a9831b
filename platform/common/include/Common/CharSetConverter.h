// Conversion of text between character sets (iconv underneath).
#pragma once

#include "common_export.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace Common {

// One direction of conversion, from the set given to open to the other. Set names are the system's
// (iconv) names, with two of our own: "UTF8" means "UTF-8" and "UTF32LE" means "UTF-32LE".
//
// Wide strings are 4-byte wchar_t, so their units are the UTF-32LE side of a converter: the
// std::wstring forms of convert make sense for converters opened to or from "UTF32LE".
//
// A converter keeps shift state between the incremental convert and flush, so it is used by one
// thread at a time; separate converters are independent.
//
// Opening is cheap after the first time: a closed converter hands its system descriptor, reset to
// the initial state, to a small process-wide stock for the same pair of sets, and open takes one
// from there before it asks the system. Code that opens a converter per message pays the system's
// set-up once per pair, not once per message.
class COMMON_EXPORT CharSetConverter
{
public:
    CharSetConverter();
    ~CharSetConverter();
    CharSetConverter(const CharSetConverter&) = delete;
    CharSetConverter& operator=(const CharSetConverter&) = delete;

    // Sets up the conversion from one set to another, replacing any earlier one. False when the
    // system cannot convert between the two; the converter is then unusable until a successful open.
    bool open(const char* from, const char* to);

    // Whole-string forms: out is replaced by the complete conversion of in. factor estimates the
    // size of the result relative to in, in bytes (a wide string's bytes are 4 per unit); it only
    // sizes the first buffer, the result is never cut by it. On false (not open, or text that does
    // not convert) out holds what was converted before the failing point. Each call starts from the
    // initial shift state and discards any state of the incremental form.
    bool convert(std::string_view in, std::string& out, double factor = 1.0);
    bool convert(const std::wstring& in, std::string& out, double factor = 1.0);
    bool convert(const std::string& in, std::wstring& out, double factor = 1.0);

    // Incremental form: converts from [in, in + inLeft) into [out, out + outLeft), advancing all
    // four past what was consumed and produced. Returns
    //   0  all input consumed (progress);
    //   1  a malformed sequence, or an incomplete one at the end of the input; in stops at its start;
    //   2  the output is full; call again with more room to go on;
    //   -1 any other failure (not open).
    // The shift state carries over to the next call until flush.
    int convert(const char*& in, size_t& inLeft, char*& out, size_t& outLeft);
    // Writes what the incremental form still holds (the sequence back to the initial shift state)
    // and resets that state. Returns 0 when done, 2 when the output is full (call again with more
    // room), -1 when not open.
    int flush(char*& out, size_t& outLeft);

    // The character set of the current locale (LC_CTYPE), as the system names it: "UTF-8", or
    // "ANSI_X3.4-1968" in the "C" locale. Any thread, but not while another one calls setlocale.
    static bool getCurrentLocaleCharSet(std::string& out);

private:
    void close();
    // One conversion step with the result codes of the incremental form; null in means flush.
    int step(char** in, size_t* inLeft, char** out, size_t* outLeft);
    // The whole-string conversion of a byte range into a byte string.
    bool convertBytes(const char* in, size_t inBytes, std::string& out, double factor);

    void* m_handle;                 // the iconv_t, or null when not open
    struct ConverterStock* m_stock; // where m_handle goes back on close; null when not open
};

} // namespace Common
