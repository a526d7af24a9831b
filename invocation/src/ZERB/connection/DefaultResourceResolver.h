// The resolver of a core that was given none: it serves only the empty resource.
#pragma once

#include "ZERB/IResourceResolver.h"

namespace ZERB {

// Accepts a request for the empty resource and rejects every other one with 404 "resource '" +
// resource + "' not found or accessible" ("/" is not empty). No state; any thread.
class DefaultResourceResolver final : public IResourceResolver
{
public:
    void onResolve(ICore* core, net::IChannel* channel, const char* resource, const std::vector<std::string>& encodings,
                   IResolveResult* result) override;
};

} // namespace ZERB
