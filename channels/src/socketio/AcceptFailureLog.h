// The one throttle of the lines about failed or refused accepts: a client can make accepts fail
// or be refused as fast as it connects, and the log must not grow at that pace.
#pragma once

#include "net/LogThrottle.h"
#include "socketio/ISelectEventSubscriber.h"

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <string>

namespace socketio {

// A net::LogThrottle with the accept's own lines: one per server, shared by all its lines
// whatever their level. Any thread.
class AcceptFailureLog
{
public:
    static constexpr EventTimeStamp kIntervalMilliseconds = net::LogThrottle::kIntervalMilliseconds;

    explicit AcceptFailureLog(const log4cxx::LoggerPtr& logger);
    AcceptFailureLog(const AcceptFailureLog&) = delete;
    AcceptFailureLog& operator=(const AcceptFailureLog&) = delete;

    // Counts a failed or refused accept at now (SelectReactor::now()) and logs line at level,
    // followed by " (N since the last line)" when lines were held back since the last one, and by
    // suffix, unless a line was written less than kIntervalMilliseconds before now. A level that is off neither counts
    // nor holds back the lines of the others. line must not carry a peer's text unescaped (Common::Redaction).
    void report(const log4cxx::LevelPtr& level, EventTimeStamp now, const std::string& line, const char* suffix = "")
    {
        m_throttle.report(level, now, line, suffix);
    }
    // Only inside a catch block: reports the exception being handled at ERROR, as
    // "accept failed due to exception: '<what(), escaped>'", or "accept failed due to an unknown
    // exception caught" for one that is no std::exception.
    void reportCaughtException(EventTimeStamp now);

private:
    net::LogThrottle m_throttle;
};

} // namespace socketio
