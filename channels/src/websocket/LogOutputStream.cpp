#include "websocket/LogOutputStream.h"

#include "Common/Time.h"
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

void writePeerCausedError(const log4cxx::LoggerPtr& logger, websocketpp::log::level channel,
                          const log4cxx::LevelPtr& level, const std::string& line)
{
    static net::LogThrottle warnings(errorLogLogger());
    static net::LogThrottle errors(errorLogLogger());
    static net::LogThrottle fatals(errorLogLogger());
    net::LogThrottle& throttle = channel == websocketpp::log::elevel::warn     ? warnings
                                 : channel == websocketpp::log::elevel::rerror ? errors
                                                                               : fatals;
    const uint64_t now = static_cast<uint64_t>(Common::Time::Now().ToMicroseconds() / 1000);
    uint64_t count = 0;
    if (throttle.admit(now == 0 ? 1 : now, count))
        LOG4CXX_LOG(logger, level, line << " (" << count << " since the last line)");
}

} // namespace websocket
