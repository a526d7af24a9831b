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

// Logs the exception being handled at ERROR on logger ("<action> failed due to ...") and answers
// the request with 400 "internal error while resolving resource": the detail stays in the log.
// REQUIRES: called inside a catch block. Never throws.
void answerResolveFailure(const log4cxx::LoggerPtr& logger, const std::string& action,
                          net::IChannel* channel, ZERB::IResolveResult* result) noexcept;

} // namespace zerbsvc
