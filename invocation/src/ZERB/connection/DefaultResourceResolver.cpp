/*
 * Settles a resolve request before onResolve returns, either accepting it with the caller's
 * encodings passed on unchanged or rejecting it.
 */
#include "ZERB/connection/DefaultResourceResolver.h"

#include "Common/Logging.h"
#include "ZERB/IResolveResult.h"

#include <string>

namespace ZERB {

COMMON_DEFINE_LOGGER(logger, "ZERB.Core.DefaultResourceResolver")

void DefaultResourceResolver::onResolve(ICore*, net::IChannel* channel, const char* resource,
                                        const std::vector<std::string>& encodings, IResolveResult* result)
{
    LOG4CXX_TRACE(logger(), "onResolve");
    // Null counts as empty here, which also keeps a null pointer out of the string built below.
    if (!resource || !*resource)
    {
        result->accept(channel, encodings);
        return;
    }
    const std::string text = std::string("resource '") + resource + "' not found or accessible";
    result->reject(channel, 404, text.c_str());
}

} // namespace ZERB
