#include "socketio/AcceptFailureLog.h"

#include "Common/Redaction.h"

#include <exception>

namespace socketio {

AcceptFailureLog::AcceptFailureLog(const log4cxx::LoggerPtr& logger) : m_throttle(logger) {}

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
