// Base of every error that the invocation library throws.
#pragma once

#include "zerb_export.h"

#include <exception>
#include <memory>
#include <string>

namespace ZERB {

// Carries one message, narrow (in the locale's character set) or wide, and converts it to the
// other form on demand with the C library under the current locale. Every class of the family
// builds its base with logging off and, when its own log flag is set, writes the message at WARN
// on its own logger, so one construction writes at most one line, on the most derived class's
// logger ("ZERB.Exceptions.Exception" for this class).
//
// Not net::Exception, which has the same shape: the channel library's errors reach this library as
// std::exception, and a handler of this family must not take them for its own.
//
// Constructing, copying and throwing need no lock. REQUIRES: the message is not null.
class ZERB_EXPORT Exception : public std::exception
{
public:
    Exception(const char* message, bool log);
    Exception(const wchar_t* message, bool log);
    Exception(const Exception& other);
    Exception& operator=(const Exception& other);
    ~Exception() override;

    // The narrow message when it is not empty; otherwise the wide one converted with wcstombs,
    // cut to the first 511 bytes that hold whole characters, or "Error message contains invalid
    // characters" when the locale cannot represent it. A converted text lives in a buffer of the
    // calling thread and stays valid until that thread's next conversion by what(). Never throws.
    const char* what() const noexcept override;

    // The mirror of what(): the wide message, or the narrow one converted with mbstowcs and cut
    // to 511 characters, or L"Error message contains invalid characters"; the converted text lives
    // until the calling thread's next conversion by whatW(). Never throws.
    virtual const wchar_t* whatW() const noexcept;

protected:
    // The one line a construction writes when asked: the message at WARN on loggerName.
    ZERB_NO_EXPORT static void logMessage(const char* loggerName, const char* message);
    ZERB_NO_EXPORT static void logMessage(const char* loggerName, const wchar_t* message);
    // The same line for an error a peer can cause as often as it likes: written through the
    // throttle of kind on loggerName (net::LogThrottle), kind being the message's fixed text,
    // never a peer's.
    ZERB_NO_EXPORT static void logThrottled(const char* loggerName, const char* kind, const std::string& message);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl; // never null
};

} // namespace ZERB
