#include "ZERB/Exception.h"

#include "Common/Redaction.h"
#include "net/LogThrottle.h"

#include <log4cxx/logger.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace ZERB {

namespace {

const char* const kLoggerName = "ZERB.Exceptions.Exception";
const char* const kInvalidCharacters = "Error message contains invalid characters";
const wchar_t* const kInvalidCharactersW = L"Error message contains invalid characters";

// Conversion buffers, one pair per thread: a text handed to one thread is never overwritten by a
// conversion on another.
constexpr std::size_t kBufferSize = 512;
thread_local char t_narrowBuffer[kBufferSize];
thread_local wchar_t t_wideBuffer[kBufferSize];

} // namespace

// One of the two messages is filled, the other stays empty.
struct Exception::Impl
{
    std::string narrow;
    std::wstring wide;
};

Exception::Exception(const char* message, bool log) : m_impl(new Impl{message, std::wstring()})
{
    if (log)
        logMessage(kLoggerName, message);
}

Exception::Exception(const wchar_t* message, bool log) : m_impl(new Impl{std::string(), message})
{
    if (log)
        logMessage(kLoggerName, message);
}

Exception::Exception(const Exception& other) : std::exception(other), m_impl(std::make_unique<Impl>(*other.m_impl)) {}

Exception& Exception::operator=(const Exception& other)
{
    std::exception::operator=(other);
    *m_impl = *other.m_impl;
    return *this;
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept
{
    if (!m_impl->narrow.empty() || m_impl->wide.empty())
        return m_impl->narrow.c_str();
    // wcstombs stores only whole characters, at most 511 bytes here, and no terminator when it
    // stops at the limit.
    const std::size_t length = std::wcstombs(t_narrowBuffer, m_impl->wide.c_str(), kBufferSize - 1);
    if (length == static_cast<std::size_t>(-1))
        return kInvalidCharacters;
    t_narrowBuffer[length] = '\0';
    return t_narrowBuffer;
}

const wchar_t* Exception::whatW() const noexcept
{
    if (!m_impl->wide.empty() || m_impl->narrow.empty())
        return m_impl->wide.c_str();
    const std::size_t length = std::mbstowcs(t_wideBuffer, m_impl->narrow.c_str(), kBufferSize - 1);
    if (length == static_cast<std::size_t>(-1))
        return kInvalidCharactersW;
    t_wideBuffer[length] = L'\0';
    return t_wideBuffer;
}

// A message may carry a peer's text (the error a peer answered, a resource it asked for): it is
// escaped for the log line and kept as it is in the exception.
void Exception::logMessage(const char* loggerName, const char* message)
{
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(loggerName);
    LOG4CXX_WARN(logger, Common::Redaction::escapeForLog(message ? message : ""));
}

void Exception::logMessage(const char* loggerName, const wchar_t* message)
{
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(loggerName);
    LOG4CXX_WARN(logger, Common::Redaction::escapeForLog(std::wstring(message ? message : L"")));
}

void Exception::logThrottled(const char* loggerName, const char* kind, const std::string& message)
{
    static net::LogThrottleKinds kinds;
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(loggerName);
    net::LogThrottle& throttle = kinds.of(logger, kind);
    if (throttle.isEnabledFor(log4cxx::Level::getWarn()))
        throttle.report(log4cxx::Level::getWarn(), Common::Redaction::escapeForLog(message));
}

} // namespace ZERB
