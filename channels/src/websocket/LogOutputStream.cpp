#include "websocket/LogOutputStream.h"

#include "net/LogThrottle.h"

namespace websocket {

const log4cxx::LoggerPtr& accessLogLogger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("websocketpp.access");
    return instance;
}

const log4cxx::LoggerPtr& errorLogLogger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("websocketpp.error");
    return instance;
}

void writePeerCausedError(const log4cxx::LevelPtr& level, const std::string& line)
{
    static net::LogThrottle warnings(errorLogLogger());
    static net::LogThrottle errors(errorLogLogger());
    (level->isGreaterOrEqual(log4cxx::Level::getError()) ? errors : warnings).report(level, line);
}

} // namespace websocket
