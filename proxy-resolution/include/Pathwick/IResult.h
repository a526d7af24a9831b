// What a lookup answers for one URL: the URL and the proxies to try, in order.
#pragma once

#include <cstddef>

namespace Pathwick {

class IProxy;

// Not reference-counted: made by IResolver::resolve, owned and deleted by its caller. Owns its
// proxies. Read by one thread at a time.
class IResult
{
public:
    // The URL given to resolve, unchanged.
    virtual const char* URI() const = 0;
    // 0 means: connect directly.
    virtual size_t proxyCount() const = 0;
    // REQUIRES: index < proxyCount(); a larger index throws std::out_of_range. The reference stays
    // valid while the result lives.
    virtual const IProxy& proxy(size_t index) const = 0;
    virtual ~IResult() = default;
};

} // namespace Pathwick
