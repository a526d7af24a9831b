#include "net/LogThrottle.h"

#include "Common/Time.h"

namespace net {

LogThrottle::LogThrottle(const log4cxx::LoggerPtr& logger) : m_logger(logger) {}

void LogThrottle::report(const log4cxx::LevelPtr& level, uint64_t now, const std::string& line, const char* suffix)
{
    if (!m_logger->isEnabledFor(level))
        return;
    uint64_t count = 0;
    if (!admit(now, count))
        return;
    LOG4CXX_LOG(m_logger, level, line << " (" << count << " since the last line)" << suffix);
}

bool LogThrottle::admit(uint64_t now, uint64_t& count)
{
    Common::AutoLock guard(m_lock);
    ++m_unreported;
    // Compared so, a time stamp a little older than the last line's (another thread's) holds back too.
    if (m_lastLine != 0 && now < m_lastLine + kIntervalMilliseconds)
        return false;
    count = m_unreported;
    m_lastLine = now;
    m_unreported = 0;
    return true;
}

void LogThrottle::report(const log4cxx::LevelPtr& level, const std::string& line, const char* suffix)
{
    const uint64_t now = static_cast<uint64_t>(Common::Time::Now().ToMicroseconds() / 1000);
    report(level, now == 0 ? 1 : now, line, suffix);
}

} // namespace net
