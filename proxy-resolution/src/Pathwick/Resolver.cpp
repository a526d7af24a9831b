/*
 * Runs one lookup: the platform's descriptions are gathered in a local list, then handed to the
 * result in one go.
 */
#include "Pathwick/Resolver.h"

#include "Pathwick/Result.h"

#include <string>
#include <vector>

namespace Pathwick {

Resolver::Resolver(IPlatformResolver* platform) : m_platform(platform) {}

IResult* Resolver::resolve(const char* url)
{
    // Owned here until the return, so a throwing lookup frees it.
    std::unique_ptr<Result> result(new Result(url));
    std::vector<std::string> descriptions;
    m_platform->resolve(url, descriptions);
    result->set(descriptions);
    return result.release();
}

} // namespace Pathwick
