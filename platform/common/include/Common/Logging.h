// Logging shared by every library that logs. Header-only: libcommon itself does not log, so only
// code that links log4cxx includes this.
//
// Each source file that logs reaches its class's logger through one accessor, defined with
// COMMON_DEFINE_LOGGER, made once and handed out by reference (no count change per log line):
//
//     COMMON_DEFINE_LOGGER(logger, "trellon.net.URI")
#pragma once

#include <log4cxx/logger.h>

#include <exception>
#include <string>

// Defines `const log4cxx::LoggerPtr& accessor()` in an anonymous namespace where it is written: the
// logger called name, looked up once, on the first call (a static local, so the first calls of
// several threads are safe), and the same reference after.
#define COMMON_DEFINE_LOGGER(accessor, name)                                                                           \
    namespace {                                                                                                        \
    const log4cxx::LoggerPtr& accessor()                                                                               \
    {                                                                                                                  \
        static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger(name);                                   \
        return instance;                                                                                               \
    }                                                                                                                  \
    }

namespace Common {

// Logs text, a line already made, at level on logger when logger is enabled for it. The text reaches the appenders as
// it is, without the stream and the conversion of each character that a LOG4CXX_ macro spends on a message made of
// parts: for a line that every connection writes. REQUIRES: text is UTF-8, as every text escaped for the log is.
inline void logText(const log4cxx::LoggerPtr& logger, const log4cxx::LevelPtr& level, const std::string& text,
                    const log4cxx::spi::LocationInfo& location)
{
    if (!logger->isEnabledFor(level))
        return;
#if LOG4CXX_LOGCHAR_IS_UTF8
    logger->forcedLogLS(level, text, location);
#else
    logger->forcedLog(level, text, location);
#endif
}

// The catch-and-log of a border that must not throw (a reactor callback, a thread's loop, a
// noexcept function): logs the exception being handled at ERROR, "<action> failed due to
// exception: '<what>'", or "<action> failed due to an unknown exception caught" for one that is
// no std::exception. Never throws (a failure to log is dropped).
// REQUIRES: called inside a catch block (it rethrows the exception to look at it).
inline void logCaughtException(const log4cxx::LoggerPtr& logger, const std::string& action) noexcept
{
    try
    {
        throw;
    }
    catch (const std::exception& e)
    {
        try
        {
            LOG4CXX_ERROR(logger, action << " failed due to exception: '" << e.what() << "'");
        }
        catch (...)
        {
        }
    }
    catch (...)
    {
        try
        {
            LOG4CXX_ERROR(logger, action << " failed due to an unknown exception caught");
        }
        catch (...)
        {
        }
    }
}

} // namespace Common
