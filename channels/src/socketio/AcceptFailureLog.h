// The one throttle of the lines about failed or refused accepts: a client can make accepts fail
// or be refused as fast as it connects, and the log must not grow at that pace.
#pragma once

#include "Common/Lock.h"
#include "Common/ThreadSafety.h"
#include "socketio/ISelectEventSubscriber.h"

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <cstdint>
#include <string>

namespace socketio {

// Writes at most one line per kIntervalMilliseconds on its logger, each with the number of
// failures counted since the last line. One per server, shared by all its lines whatever their
// level. Any thread; the count and the last line's time are kept under the object's own lock, no
// lock is held while a line is written.
class AcceptFailureLog
{
public:
    static constexpr EventTimeStamp kIntervalMilliseconds = 1000;

    explicit AcceptFailureLog(const log4cxx::LoggerPtr& logger);
    AcceptFailureLog(const AcceptFailureLog&) = delete;
    AcceptFailureLog& operator=(const AcceptFailureLog&) = delete;

    // Counts a failed or refused accept at now (SelectReactor::now()) and logs line at level,
    // followed by " (N since the last line)" and by suffix, unless a line was written less than
    // kIntervalMilliseconds before now. A level that is off neither counts nor holds back the
    // lines of the others. line must not carry a peer's text unescaped (Common::Redaction).
    void report(const log4cxx::LevelPtr& level, EventTimeStamp now, const std::string& line, const char* suffix = "")
        EXCLUDES(m_lock);
    // Only inside a catch block: reports the exception being handled at ERROR, as
    // "accept failed due to exception: '<what(), escaped>'", or "accept failed due to an unknown
    // exception caught" for one that is no std::exception.
    void reportCaughtException(EventTimeStamp now) EXCLUDES(m_lock);

private:
    const log4cxx::LoggerPtr m_logger;
    Common::LockImpl m_lock;
    EventTimeStamp m_lastLine GUARDED_BY(m_lock) = 0; // 0: none yet
    uint64_t m_unreported GUARDED_BY(m_lock) = 0;     // counted since the last line
};

} // namespace socketio
