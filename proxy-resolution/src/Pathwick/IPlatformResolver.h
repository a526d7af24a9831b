// Where the proxy descriptions for a URL come from (library-internal).
#pragma once

#include <string>
#include <vector>

namespace Pathwick {

// Owned by the resolver that uses it; called on that resolver's thread.
class IPlatformResolver
{
public:
    // Appends the descriptions of the proxies to try for url, in the order in which they are to be
    // tried; descriptions arrives empty. May throw; the resolver passes the exception on.
    virtual void resolve(const char* url, std::vector<std::string>& descriptions) = 0;
    virtual ~IPlatformResolver() = default;
};

} // namespace Pathwick
