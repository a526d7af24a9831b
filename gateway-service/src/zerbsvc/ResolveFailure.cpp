#include "zerbsvc/ResolveFailure.h"

#include "ZERB/IResolveResult.h"

#include "Common/Logging.h"

namespace zerbsvc {

void answerResolveFailure(const log4cxx::LoggerPtr& logger, const char* operation, const std::string* subject,
                          net::IChannel* channel, ZERB::IResolveResult* result) noexcept
{
    try
    {
        Common::logCaughtException(logger, subject ? operation + ("[" + *subject + "]") : operation);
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
