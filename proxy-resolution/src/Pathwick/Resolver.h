// The resolver handed out by IResolver::createInstance.
#pragma once

#include "Pathwick/IPlatformResolver.h"
#include "Pathwick/IResolver.h"

#include <memory>

namespace Pathwick {

// Used by one thread at a time; holds no lock.
class Resolver : public virtual IResolver
{
public:
    // Takes ownership of platform (not null) and deletes it with itself.
    explicit Resolver(IPlatformResolver* platform);

    IResult* resolve(const char* url) override;

private:
    std::unique_ptr<IPlatformResolver> m_platform;
};

} // namespace Pathwick
