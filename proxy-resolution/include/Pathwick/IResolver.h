// Proxy lookup: which proxies to try, in order, to reach a URL.
#pragma once

#include "pathwick_export.h"

#include <string>
#include <vector>

namespace Pathwick {

class IResult;

// Not reference-counted: the caller owns the resolver from createInstance and every result from
// resolve, and deletes them through their virtual destructors. A resolver is used by one thread at
// a time; separate resolvers may work on separate threads at once.
class IResolver
{
public:
    virtual ~IResolver() = default;

    // A new result (never null) holding url and the proxies to try, each by its description; an
    // empty list means a direct connection. Throws std::invalid_argument for a null url; a failure
    // of the platform lookup passes through unchanged and leaves no result behind.
    virtual IResult* resolve(const char* url) = 0;

    // A new, independent resolver (never null) over this platform's lookup, which on Linux names
    // no proxy. Any thread.
    static PATHWICK_EXPORT IResolver* createInstance();

    // TEST SEAM, present only in builds with the self-tests compiled in. Makes every resolver that
    // createInstance hands out from now on ask lookup instead of the platform: it receives the URL
    // and an empty list and appends proxy descriptions, in the order to try; what it throws passes
    // out of resolve. nullptr restores the platform lookup. Resolvers made earlier keep the lookup
    // they were made with. lookup must stay callable while any such resolver lives. Safe against
    // concurrent createInstance calls; a test sets it before it opens anything and restores it in
    // its tear-down.
    using LookupFunction = void (*)(const char* url, std::vector<std::string>& descriptions);
    static PATHWICK_EXPORT void setLookupForTesting(LookupFunction lookup);
};

} // namespace Pathwick
