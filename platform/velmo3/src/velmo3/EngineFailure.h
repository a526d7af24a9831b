// A failure of the engine library itself, as opposed to one the model reports.
#pragma once

#include <stdexcept>
#include <string>

namespace velmo3 {

// Thrown inside the library and turned into the last error (code and text) at the border of the C
// functions; it never leaves the library.
class EngineFailure : public std::runtime_error
{
public:
    EngineFailure(int code, const std::string& text) : std::runtime_error(text), m_Code(code) {}

    int code() const { return m_Code; }

    // The codes of the engine's own failures; the model's codes lie below 190.
    // An unexpected failure inside the library (no memory, say).
    static constexpr int Unexpected = 190;
    // A failure the model reports without a code of its own (code 0 would read as "no error").
    static constexpr int WithoutCode = 191;
    // A wide text that is not UTF-32 (a surrogate, or beyond U+10FFFF); nothing was done.
    static constexpr int MalformedText = 192;
    // A function this engine does not offer.
    static constexpr int NotSupported = 193;
    // An engine option of the project command line that is malformed.
    static constexpr int BadOption = 194;
    // A procedure with more arguments than the caller's array of argument types holds.
    static constexpr int TooManyArguments = 195;

private:
    int m_Code;
};

} // namespace velmo3
