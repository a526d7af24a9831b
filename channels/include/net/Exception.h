// Root of every error that a channel operation throws.
#pragma once

#include "trellon_export.h"

#include <exception>
#include <memory>

namespace net {

// Carries one message, given narrow (the locale's character set) or wide. The other form is
// converted on first request and kept, so what() and whatW() always answer. Reading one object
// from several threads at once is safe: the conversion is made once, under the object's own lock.
//
// Constructors take a log flag: when it is true, the most derived class writes the message once at
// WARN on its own logger ("trellon.net.Exception" for this class); bases are built with it off.
//
// Of the same shape as ZERB::Exception but not the same family, on purpose: the invocation library
// above catches channel errors as std::exception, so a ZERB::Exception handler never takes one of
// these for its own; and this one converts once and keeps the text, where ZERB's converts per call.
class TRELLON_EXPORT Exception : public std::exception
{
public:
    // message must not be null.
    Exception(const char* message, bool log);
    Exception(const wchar_t* message, bool log);
    Exception(const Exception& other);
    Exception& operator=(const Exception& other);
    ~Exception() override;

    // The narrow message; a wide-only message converted to the locale's character set, or
    // "<unknown>" when it does not convert. Valid while the exception lives.
    const char* what() const noexcept override;
    // The mirror of what(): the wide message, or the narrow one converted, or L"<unknown>".
    virtual const wchar_t* whatW() const noexcept;

private:
    struct TRELLON_NO_EXPORT Impl;
    // A copy of other's messages, taken under its lock.
    TRELLON_NO_EXPORT static std::unique_ptr<Impl> copyOf(Impl& other);
    std::unique_ptr<Impl> m_impl; // never null
};

} // namespace net
