#include "zerbsvc/ResolveFailure.h"

#include "ZERB/IResolveResult.h"

#include "Common/Logging.h"
#include "net/LogThrottle.h"

#include <exception>

namespace zerbsvc {

namespace {

// The line of the exception being handled. REQUIRES: called inside a catch block.
std::string failureLine(const std::string& action)
{
    try
    {
        throw;
    }
    catch (const std::exception& e)
    {
        return action + " failed due to exception: '" + e.what() + "'";
    }
    catch (...)
    {
        return action + " failed due to an unknown exception caught";
    }
}

} // namespace

void answerResolveFailure(const log4cxx::LoggerPtr& logger, const char* operation, const std::string* subject,
                          net::IChannel* channel, ZERB::IResolveResult* result) noexcept
{
    try
    {
        // A client can ask for what fails (a match past the expression library's limits) as often
        // as it likes: one line a second of each operation tells of it, with the count.
        static net::LogThrottleKinds throttles;
        if (logger->isEnabledFor(log4cxx::Level::getError()))
            throttles.of(logger, operation)
                .report(log4cxx::Level::getError(),
                        failureLine(subject ? operation + ("[" + *subject + "]") : operation));
    }
    catch (...)
    {
    }
    try
    {
        result->reject(channel, 400, "internal error while resolving resource");
    }
    catch (...)
    {
        Common::logCaughtException(logger, "answering the failed resolution");
    }
}

} // namespace zerbsvc
