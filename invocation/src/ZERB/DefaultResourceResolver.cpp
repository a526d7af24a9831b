/*
 * Accepts a channel that names no resource, with the encodings it came with, and rejects one that
 * names any resource, since nothing is looked up here.
 */
#include "ZERB/DefaultResourceResolver.h"

#include "Common/Logging.h"
#include "ZERB/IResolveResult.h"

#include <string>

namespace ZERB {

namespace {

const log4cxx::LoggerPtr& logger()
{
    static const log4cxx::LoggerPtr instance = log4cxx::Logger::getLogger("ZERB.Core.DefaultResourceResolver");
    return instance;
}

} // namespace

void DefaultResourceResolver::onResolve(ICore*, net::IChannel* channel, const char* resource,
                                        const std::vector<std::string>& encodings, IResolveResult* result)
{
    LOG4CXX_TRACE(logger(), "onResolve");
    // Null is tested before the first character is read, so null and "" both count as no resource.
    if (!resource || !*resource)
    {
        result->accept(channel, encodings);
        return;
    }
    const std::string text = std::string("resource '") + resource + "' not found or accessible";
    result->reject(channel, 404, text.c_str());
}

} // namespace ZERB
