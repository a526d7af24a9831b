// The one answer to a resolution that failed on the gateway's side.
#pragma once

#include <log4cxx/logger.h>

#include <string>

namespace net {
class IChannel;
}
namespace ZERB {
class IResolveResult;
}

namespace zerbsvc {

// Logs the exception being handled at ERROR on logger ("<operation>[<subject>] failed due to ...",
// without the brackets when subject is null), at most one line a second of each operation on each
// logger (net::LogThrottle: the lines held back are counted on the next), and answers the request
// with 400 "internal error while resolving resource": the detail stays in the log.
// REQUIRES: called inside a catch block. Never throws, not even when memory is short.
void answerResolveFailure(const log4cxx::LoggerPtr& logger, const char* operation, const std::string* subject,
                          net::IChannel* channel, ZERB::IResolveResult* result) noexcept;

} // namespace zerbsvc
