// The result of one lookup.
#pragma once

#include "Pathwick/IResult.h"
#include "Pathwick/Proxy.h"

#include <string>
#include <vector>

namespace Pathwick {

// Filled once by the resolver that made it, then only read by its owner.
class Result : public virtual IResult
{
public:
    // Throws std::invalid_argument for a null url.
    explicit Result(const char* url);

    const char* URI() const override;
    size_t proxyCount() const override;
    const IProxy& proxy(size_t index) const override;

    // Replaces the proxies by those of the descriptions, in order. A description that cannot be
    // taken over is logged at ERROR and skipped; nothing is thrown.
    void set(const std::vector<std::string>& descriptions);

private:
    std::string m_url;
    std::vector<Proxy> m_proxies;
};

} // namespace Pathwick
