// The one text for an exception that a callback border catches and logs instead of passing it on.
#pragma once

#include <log4cxx/logger.h>

#include <string>

namespace net {

// Logs the exception being handled at ERROR: "<action> failed due to exception: '<what>'", or
// "<action> failed due to an unknown exception caught" for one that is no std::exception.
// REQUIRES: called inside a catch block (it rethrows the exception to look at it).
void logCaughtException(const log4cxx::LoggerPtr& logger, const std::string& action);

} // namespace net
