#include "socketio/AcceptFailureLog.h"

#include "Common/Logging.h"
#include "Common/Redaction.h"

#include <exception>

namespace socketio {

AcceptFailureLog::AcceptFailureLog(const log4cxx::LoggerPtr& logger) : m_logger(logger) {}

void AcceptFailureLog::report(const log4cxx::LevelPtr& level, EventTimeStamp now, const std::string& line,
                              const char* suffix)
{
    if (!m_logger->isEnabledFor(level))
        return;
    uint64_t count = 0;
    {
        Common::AutoLock guard(m_lock);
        ++m_unreported;
        // Compared so, a time stamp a little older than the last line's (another thread's) holds back too.
        if (m_lastLine != 0 && now < m_lastLine + kIntervalMilliseconds)
            return;
        count = m_unreported;
        m_lastLine = now;
        m_unreported = 0;
    }
    LOG4CXX_LOG(m_logger, level, line << " (" << count << " since the last line)" << suffix);
}

void AcceptFailureLog::reportCaughtException(EventTimeStamp now)
{
    try
    {
        throw;
    }
    catch (const std::exception& e)
    {
        // what() may carry a peer's text: a TLS alert, a header line.
        report(log4cxx::Level::getError(), now,
               std::string("accept failed due to exception: '") + Common::Redaction::escapeForLog(e.what()) + "'");
    }
    catch (...)
    {
        report(log4cxx::Level::getError(), now, "accept failed due to an unknown exception caught");
    }
}

} // namespace socketio
