#include "websocket/LogOutputStream.h"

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

} // namespace websocket
