// The one throttle of log lines that a peer can cause as fast as it likes.
#pragma once

#include "Common/Lock.h"
#include "Common/ThreadSafety.h"
#include "trellon_export.h"

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace net {

namespace logthrottle {
// A held line with its count, ready to be written outside the lock. It carries its own logger, so
// that writing it needs nothing of its kind, which may be destroyed by then. Outside the class, so
// that no container of it is exported with the class's members.
struct HeldLine
{
    log4cxx::LoggerPtr to;
    log4cxx::LevelPtr level;
    std::string text;
};
} // namespace logthrottle

// One kind of line that a peer's conduct (or a failing system) can cause as often as it likes: a
// failed or refused accept, a handshake the peer broke off, a TLS handshake it failed. Writes at
// most one line per kIntervalMilliseconds. A line written after lines of its kind were held back
// ends in " (N since the last line)", N counting the occurrences since the last line, this one
// included; a line that follows none held back says nothing more. A line held back is not lost:
// when no line of the kind follows, the last one held back is written with its count once the
// interval since the last line has passed, by the process's one flusher thread. The count is part
// of the line it belongs to, so a line must not end in a line break of its own. That thread is started
// with the first line held back; it sleeps until the earliest count is due, and without one it
// sleeps until a line is held back again, so an idle process never wakes for it. It is stopped
// and joined when the library is unloaded or the process exits, after writing what is still held.
//
// A kind is a logger and the fixed text of one line, never a peer's text: keep one object per
// kind for as long as the kind may occur (a member, or LogThrottleKinds for kinds named at run
// time). Destroying a kind writes the count it still holds.
//
// Any thread: every kind's count and held line are kept under one process-wide leaf lock, which
// is never held while a line is written.
class TRELLON_EXPORT LogThrottle
{
public:
    static constexpr uint64_t kIntervalMilliseconds = 1000;

    // Writes on logger (never null).
    explicit LogThrottle(const log4cxx::LoggerPtr& logger);
    ~LogThrottle();
    LogThrottle(const LogThrottle&) = delete;
    LogThrottle& operator=(const LogThrottle&) = delete;

    // Counts an occurrence at now (milliseconds of the monotonic clock of Common::Time, above 0)
    // and writes line at level, followed by the count and by suffix, unless a line of this kind
    // was written less than kIntervalMilliseconds before now; then it keeps this line to be
    // written with its count when the interval has passed, unless another comes first. A level
    // that is off neither counts nor holds back the lines of the others. line must not carry a
    // peer's text unescaped (Common::Redaction).
    void report(const log4cxx::LevelPtr& level, uint64_t now, const std::string& line, const char* suffix = "")
        EXCLUDES(s_lock);
    // The same at the current time.
    void report(const log4cxx::LevelPtr& level, const std::string& line, const char* suffix = "") EXCLUDES(s_lock);
    // The logger's own test: a caller builds its line only when it may be written.
    bool isEnabledFor(const log4cxx::LevelPtr& level) const { return m_logger->isEnabledFor(level); }

    // The current time as report takes it.
    static uint64_t now();
    // Writes every line held back, with its count, at once, once the lines the flusher thread is
    // writing are out: a program calls it before its last line, so that no count follows that
    // line. Any thread but the flusher's (an appender must not call it).
    static void writeHeldLines() EXCLUDES(s_lock);

    // Guards every kind's state and the flusher's schedule.
    static Common::LockImpl s_lock;

private:
    friend class LogThrottleFlusher;

    using HeldLine = logthrottle::HeldLine;
    // Takes the held line with its count as written at now, and clears the schedule.
    HeldLine takeHeld(uint64_t now) REQUIRES(s_lock);
    static void write(const HeldLine& line);

    const log4cxx::LoggerPtr m_logger;
    uint64_t m_lastLine GUARDED_BY(s_lock) = 0;   // 0: none yet
    uint64_t m_unreported GUARDED_BY(s_lock) = 0; // counted since the last line
    uint64_t m_due GUARDED_BY(s_lock) = 0;        // when the held line is written; 0: none held
    log4cxx::LevelPtr m_heldLevel GUARDED_BY(s_lock);
    std::string m_heldLine GUARDED_BY(s_lock);
    std::string m_heldSuffix GUARDED_BY(s_lock);
};

// Kinds named at run time: one LogThrottle per logger and fixed text, made on first use. For a
// line whose kind is known only when it occurs (a library's error line, a result code) and for a
// line written on a logger its caller chooses. The caller derives kind from the line's fixed part
// and never from a peer's text; even so at most kMaxKinds kinds are made, and every further one
// shares one throttle. Any thread; kinds live as long as this object.
class TRELLON_EXPORT LogThrottleKinds
{
public:
    static constexpr size_t kMaxKinds = 64;

    LogThrottleKinds() = default;
    LogThrottleKinds(const LogThrottleKinds&) = delete;
    LogThrottleKinds& operator=(const LogThrottleKinds&) = delete;

    // The throttle of kind on logger.
    LogThrottle& of(const log4cxx::LoggerPtr& logger, const std::string& kind = std::string()) EXCLUDES(m_lock);

private:
    using Key = std::pair<const log4cxx::Logger*, std::string>;

    Common::LockImpl m_lock;
    std::map<Key, std::unique_ptr<LogThrottle>> m_kinds GUARDED_BY(m_lock);
    std::unique_ptr<LogThrottle> m_rest GUARDED_BY(m_lock); // every kind past kMaxKinds
};

} // namespace net

// LOG4CXX_LOG through a throttle of this one line's own (one kind per logger the line is written
// on): for a line that a peer's conduct can cause as often as it likes. message is built only when
// the level is on, and carries no peer's text unescaped.
#define TRELLON_LOG_THROTTLED(logger, level, message)                                                                  \
    do                                                                                                                 \
    {                                                                                                                  \
        static ::net::LogThrottleKinds trellonThrottle_;                                                               \
        const ::log4cxx::LoggerPtr& trellonLogger_ = (logger);                                                         \
        if (trellonLogger_->isEnabledFor(level))                                                                       \
        {                                                                                                              \
            ::std::ostringstream trellonLine_;                                                                         \
            trellonLine_ << message;                                                                                   \
            trellonThrottle_.of(trellonLogger_).report(level, trellonLine_.str());                                     \
        }                                                                                                              \
    } while (0)
