// The one throttle of log lines that a peer can cause as fast as it likes.
#pragma once

#include "Common/Lock.h"
#include "Common/ThreadSafety.h"
#include "trellon_export.h"

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace net {

// One kind of line that a peer's conduct (or a failing system) can cause as often as it likes: a
// failed or refused accept, a handshake the peer broke off, a TLS handshake it failed. Writes at
// most one line per kIntervalMilliseconds, each followed by " (N since the last line)", N counting
// the occurrences since the last line, this one included. Keep one object per kind for as long as
// the kind may occur (a function-local static for a kind that every connection shares). Any
// thread: the count and the last line's time are kept under the object's own leaf lock, and no
// lock is held while a line is written.
class TRELLON_EXPORT LogThrottle
{
public:
    static constexpr uint64_t kIntervalMilliseconds = 1000;

    // Writes on logger (never null).
    explicit LogThrottle(const log4cxx::LoggerPtr& logger);
    LogThrottle(const LogThrottle&) = delete;
    LogThrottle& operator=(const LogThrottle&) = delete;

    // Counts an occurrence at now (milliseconds of the monotonic clock, above 0) and writes line at
    // level, followed by the count and by suffix, unless a line was written less than
    // kIntervalMilliseconds before now. A level that is off neither counts nor holds back the lines
    // of the others. line must not carry a peer's text unescaped (Common::Redaction).
    void report(const log4cxx::LevelPtr& level, uint64_t now, const std::string& line, const char* suffix = "")
        EXCLUDES(m_lock);
    // The same at the current time.
    void report(const log4cxx::LevelPtr& level, const std::string& line, const char* suffix = "") EXCLUDES(m_lock);
    // For a caller that writes on a logger of its own: counts an occurrence at now and says
    // whether a line may be written, with count set to the occurrences since the last line.
    bool admit(uint64_t now, uint64_t& count) EXCLUDES(m_lock);
    // The logger's own test: a caller builds its line only when it may be written.
    bool isEnabledFor(const log4cxx::LevelPtr& level) const { return m_logger->isEnabledFor(level); }

private:
    const log4cxx::LoggerPtr m_logger;
    Common::LockImpl m_lock;
    uint64_t m_lastLine GUARDED_BY(m_lock) = 0;   // 0: none yet
    uint64_t m_unreported GUARDED_BY(m_lock) = 0; // counted since the last line
};

} // namespace net

// LOG4CXX_LOG through a throttle of this one line's own (a static at the line): for a line that a
// peer's conduct can cause as often as it likes. message is built only when the line is written
// at all, as with log4cxx's macros, and carries no peer's text unescaped.
#define TRELLON_LOG_THROTTLED(logger, level, message)                                                                  \
    do                                                                                                                 \
    {                                                                                                                  \
        static ::net::LogThrottle trellonThrottle_(logger);                                                            \
        if (trellonThrottle_.isEnabledFor(level))                                                                      \
        {                                                                                                              \
            ::std::ostringstream trellonLine_;                                                                         \
            trellonLine_ << message;                                                                                   \
            trellonThrottle_.report(level, trellonLine_.str());                                                        \
        }                                                                                                              \
    } while (0)
