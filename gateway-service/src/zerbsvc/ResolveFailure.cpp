#include "zerbsvc/ResolveFailure.h"

#include "ZERB/IResolveResult.h"

#include "Common/Logging.h"

namespace zerbsvc {

void answerResolveFailure(const log4cxx::LoggerPtr& logger, const std::string& action,
                          net::IChannel* channel, ZERB::IResolveResult* result) noexcept
{
    Common::logCaughtException(logger, action);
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
