// This platform's proxy lookup.
#pragma once

#include "Pathwick/IPlatformResolver.h"

namespace Pathwick {

// Linux has no system-wide proxy configuration to ask, so every URL is reached directly: the list
// is left as it is. No state, no failure.
class PlatformResolver : public virtual IPlatformResolver
{
public:
    void resolve(const char* url, std::vector<std::string>& descriptions) override;
};

} // namespace Pathwick
